/*
 * Reads JSON lines from standard input on a detached thread and turns each into a command, a menu
 * choice or a click in a page. Commands go to the handler with a callback that writes the reply;
 * the other two go to the shell and get no reply line. Shell events arrive through a listener, and
 * replies, events and errors all leave through one locked writer.
 */
#include "shell/control_channel.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin {

namespace {

void write_line(std::string_view prefix, const json::value& v) {
  // Shared by every caller, since replies and events may come from different threads. The line is
  // built before the lock is taken.
  static std::mutex mu;
  std::string line(prefix);
  line += ' ';
  line += json::to_compact(v);
  line += '\n';
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void report_error(const std::string& input, const std::string& error) {
  json::object o;
  o["line"] = input;
  o["error"] = error;
  write_line("@error", o);
}

void handle_line(Shell& shell, const CommandHandler& commands, const std::string& line) {
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) {
    report_error(line, parsed ? "expected a JSON object" : parsed.error().message);
    return;
  }
  const json::object& o = parsed->as_object();
  // The first known member wins: a line with both `command` and `menu` runs just the command.
  if (const json::value* cmd = json::find(o, "command")) {
    if (!cmd->is_string()) return report_error(line, "`command` must be a string");
    json::value id = nullptr;
    if (const json::value* v = json::find(o, "id")) id = *v;
    json::value args = json::object();
    if (const json::value* v = json::find(o, "args")) args = *v;
    // The id is copied into the callback because the handler may answer after this function has
    // returned. A request without an id is answered with null.
    commands(std::string(cmd->as_string()), std::move(args), [id](Result<json::value> r) {
      json::object out;
      out["id"] = id;
      out["ok"] = r.has_value();
      if (r)
        out["value"] = std::move(*r);
      else
        out["error"] = r.error().message;
      write_line("@reply", out);
    });
    return;
  }
  if (const json::value* menu = json::find(o, "menu")) {
    if (!menu->is_string()) return report_error(line, "`menu` must be a string");
    shell.choose_item(std::string(menu->as_string()));
    return;
  }
  if (const json::value* sel = json::find(o, "click")) {
    const json::value* win = json::find(o, "window");
    if (!sel->is_string() || (win && !win->is_string()))
      return report_error(line, "`click` and `window` must be strings");
    std::string label = win ? std::string(win->as_string()) : "settings";
    shell.click_in_page(label, std::string(sel->as_string()));
    return;
  }
  report_error(line, "expected a `command`, `menu` or `click` member");
}

}  // namespace

void start_control_channel(std::shared_ptr<Shell> shell, CommandHandler commands) {
  // Subscribed before the reader starts, so events caused by the first input line are reported.
  shell->add_listener([](const std::string& event, const json::value& payload) {
    json::object o;
    o["event"] = event;
    o["payload"] = payload;
    write_line("@event", o);
  });
  std::thread([shell, commands = std::move(commands)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Blank lines, including a lone carriage return, are skipped without an error.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      handle_line(*shell, commands, line);
    }
  }).detach();
}

}  // namespace tavrin
