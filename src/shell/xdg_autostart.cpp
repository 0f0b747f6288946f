/*
 * Switches launch at login on and off by writing or removing one desktop entry. Enabling resolves
 * the running executable, makes the parent folder and then writes the entry text; disabling and
 * the existence check work from the same computed path. Nothing is cached, so a change of HOME or
 * XDG_CONFIG_HOME between calls points them at another file.
 */
#include "shell/xdg_autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"

namespace tavrin {

namespace {

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return pw->pw_dir;
  return "/tmp";
}

// One argument of an Exec line: quoted when it holds a reserved character; inside quotes `"`,
// "`", `$` and `\` take a backslash. `%` is doubled everywhere (field codes).
std::string exec_argument(const std::string& arg) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.find_first_of(reserved) != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // A percent sign is doubled whether or not the argument is quoted, and does not itself call
    // for quotes: /opt/50%/t becomes /opt/50%%/t.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// A value of a desktop entry: backslashes and control characters escaped.
std::string entry_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ErrorKind::Io, "cannot find the program's path: " + ec.message());
  return p.string();
}

}  // namespace

fs::path autostart_entry_path() {
  fs::path base;
  // A relative XDG_CONFIG_HOME fails the leading slash test and is ignored like an unset one.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    base = x;
  else
    base = home() / ".config";
  return base / "autostart" / "tavrin.desktop";
}

// The path is escaped in two layers, and the order matters: first quoted for the Exec line, then
// escaped as a file value. The path /a b$ becomes "/a b\$" and is stored as "/a b\\$".
std::string autostart_entry_text(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Tavrin\n"
         "Comment=Keeps your asset library and its inbox watcher running\n"
         "Exec=" +
         entry_value(exec_argument(exe)) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status enable_autostart() {
  TRY(std::string exe, self_exe());
  fs::path path = autostart_entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail(ErrorKind::Io,
                "cannot create " + path.parent_path().string() + ": " + ec.message());
  return atomic_write(path, autostart_entry_text(exe), false);
}

Status disable_autostart() {
  fs::path path = autostart_entry_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Kept before the message is built, since the string work may change errno.
    int err = errno;
    return fail_os(err, "cannot remove " + path.string() + ": ");
  }
  return {};
}

bool autostart_entry_exists() {
  std::error_code ec;
  // The error-code overload does not throw; a failed lookup reads as no entry.
  return fs::exists(autostart_entry_path(), ec);
}

}  // namespace tavrin
