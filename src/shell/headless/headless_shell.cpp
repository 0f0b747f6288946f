/*
 * Keeps the shell's state in memory and parks the caller of run() until a quit is recorded, either
 * through quit() or by a helper thread that waits for a stop signal. Two locks divide the work:
 * mu_ guards the fields and is released before a stored callback runs, while main_mu_ is held for
 * the length of run_on_main() work. A menu choice goes from choose_item() through run_on_main() to
 * the callback given to create_tray(), so a choice made before that call finds no item and does
 * nothing.
 */
#include "shell/headless/headless_shell.hpp"

#include <signal.h>

#include <thread>

#include "base/log.hpp"

namespace tavrin {

namespace {
spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::shell");
  return l;
}
}  // namespace

HeadlessShell::HeadlessShell() = default;
HeadlessShell::~HeadlessShell() = default;

Result<int> HeadlessShell::run(std::function<Status()> setup) {
  // Block the stop signals in this thread (and the threads it creates from now on) and wait for
  // them on a thread of our own, so no handler runs at an arbitrary point.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started before this call keep their own mask, so a stop signal sent to the process
  // could still reach one that leaves it unblocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([this, set] {
    int sig = 0;
    sigwait(&set, &sig);
    {
      std::lock_guard lk(mu_);
      // A wake-up that run() sends after quit_ is set ends here, without being logged as a
      // received signal.
      if (quit_) return;
    }
    logger().info("Received signal {}; quitting", sig);
    quit(0);
  });
  if (auto st = setup(); !st) {
    pthread_kill(waiter.native_handle(), SIGTERM);
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    waiter.join();
    return std::unexpected(st.error());
  }
  int status;
  {
    std::unique_lock lk(mu_);
    // The predicate covers a quit() made during setup: its notification is already past, but quit_
    // is true, so there is no wait.
    cv_.wait(lk, [this] { return quit_; });
    status = status_;
  }
  // Wake the signal waiter if quit() came from elsewhere.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return status;
}

void HeadlessShell::quit(int status) {
  std::lock_guard lk(mu_);
  // The first status wins: after quit(3), a signal's quit(0) changes nothing and run() returns 3.
  if (quit_) return;
  quit_ = true;
  status_ = status;
  cv_.notify_all();
}

void HeadlessShell::run_on_main(std::function<void()> fn) {
  // The mutex is recursive, so fn may call run_on_main() again on the same thread without
  // deadlock.
  std::lock_guard lk(main_mu_);
  fn();
}

Status HeadlessShell::create_tray(TraySpec spec, std::function<void(const std::string&)> on_menu) {
  std::lock_guard lk(mu_);
  for (const auto& item : spec.items)
    if (!item.separator) items_[item.id] = item;
  on_menu_ = std::move(on_menu);
  return {};
}

void HeadlessShell::set_item_text(const std::string& id, std::string text) {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  if (it->second.text != text) logger().debug("{}: {}", id, text);
  it->second.text = std::move(text);
}

void HeadlessShell::choose_item(const std::string& id) {
  std::function<void(const std::string&)> on_menu;
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end() || !it->second.enabled) return;
    on_menu = on_menu_;
  }
  // mu_ is not recursive, so it must be free here: the callback may call set_item_text(), which
  // locks it.
  if (on_menu) run_on_main([&] { on_menu(id); });
}

std::string HeadlessShell::item_text(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? std::string() : it->second.text;
}

Result<bool> HeadlessShell::show_window(const WindowSpec& spec) {
  return fail(ErrorKind::Unavailable, "windows are not available in headless mode");
}

void HeadlessShell::emit(const std::string& event, const json::value& payload) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard lk(mu_);
    // Iterating over a copy lets a listener call add_listener(); the new one first hears the next
    // event.
    listeners = listeners_;
  }
  for (auto& l : listeners) l(event, payload);
}

void HeadlessShell::add_listener(EventListener listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lk(mu_);
  commands_ = std::move(handler);
}

void HeadlessShell::invoke(std::string name, json::value args, CommandReply reply) {
  CommandHandler h;
  {
    std::lock_guard lk(mu_);
    h = commands_;
  }
  if (!h) return reply(fail(ErrorKind::Unavailable, "no command handler"));
  h(std::move(name), std::move(args), std::move(reply));
}

void HeadlessShell::pick_folder(std::function<void(std::optional<std::string>)> done) {
  done(std::nullopt);
}

Result<bool> HeadlessShell::autostart_enabled() {
  std::lock_guard lk(mu_);
  return autostart_;
}

Status HeadlessShell::set_autostart(bool enabled) {
  std::lock_guard lk(mu_);
  autostart_ = enabled;
  return {};
}

Status HeadlessShell::open_url(const std::string& url) {
  logger().info("Open {}", url);
  return {};
}

}  // namespace tavrin
