// Shell: the seam between the program and the desktop it runs on — tray icon and menu, windows
// with embedded pages, events to every page, the command bridge from pages, the folder picker,
// launch at login, opening an address, and the main-thread event loop.
//
// Backends: headless (no display, or --headless) and GTK (Linux desktop). A macOS backend maps
// the same operations onto AppKit (docs/macos.md).
//
// Thread-safety: run() is called once, on the main thread. Methods marked "main thread" must be
// called there (from setup or a menu callback); the others may be called from any thread and are
// carried out on the main thread by the backend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tavrin {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

struct TraySpec {
  std::string identifier;
  std::string tooltip;
  std::string icon_png;  // PNG bytes, a monochrome template image
  std::vector<TrayItem> items;
};

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;  // inner size, logical points
  int height = 0;
  std::string page;  // the compiled-in page it shows, e.g. "settings/index.html"
};

// Answers one command invocation: a JSON result or an error string for the page.
using CommandReply = std::function<void(Result<json::value>)>;
using CommandHandler = std::function<void(std::string name, json::value args, CommandReply reply)>;
using EventListener = std::function<void(const std::string& event, const json::value& payload)>;

class Shell {
 public:
  virtual ~Shell() = default;

  virtual std::string_view backend_name() const = 0;

  // Calls `setup` once on the main thread before processing events, then runs the event loop
  // until quit(). Returns the exit status, or setup's error.
  virtual Result<int> run(std::function<Status()> setup) = 0;
  // Ends the event loop; run() returns `status`. Any thread.
  virtual void quit(int status) = 0;

  // Runs `fn` on the main thread: at once when called there, otherwise queued to the event loop
  // (in order). Any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Main thread. Builds the tray icon and menu; `on_menu` receives the chosen item's id on the
  // main thread. Disabled items send nothing.
  virtual Status create_tray(TraySpec spec, std::function<void(const std::string& id)> on_menu) = 0;
  // Replaces an item's text. Main thread (use run_on_main, or on_main() below, elsewhere).
  virtual void set_item_text(const std::string& id, std::string text) = 0;
  // Acts as if the user chose the item: disabled items and unknown ids are ignored. Any thread;
  // the menu callback still runs on the main thread. Used by the control channel.
  virtual void choose_item(const std::string& id) = 0;

  // Main thread. Brings the application to the front.
  virtual void activate() = 0;
  // Main thread. Shows and focuses the window labelled spec.label, building it first when it
  // does not exist. Returns true when it was built now. A close request hides the window.
  virtual Result<bool> show_window(const WindowSpec& spec) = 0;
  virtual void hide_window(const std::string& label) = 0;

  // Broadcasts an event to every page and every listener. Any thread.
  virtual void emit(const std::string& event, const json::value& payload) = 0;
  virtual void add_listener(EventListener listener) = 0;

  // A function that emits through `shell` while it lives (it does not keep the shell alive), for
  // whoever publishes events without knowing the shell.
  static std::function<void(const std::string&, const json::value&)> event_sink(
      const std::shared_ptr<Shell>& shell);

  // The handler of commands invoked by pages. Set before run().
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Lets the user choose one folder; `done` receives the absolute path, or nullopt when
  // cancelled. Main thread; `done` runs on the main thread.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> done) = 0;

  // Launch at login for the current user, without extra arguments. Any thread.
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status set_autostart(bool enabled) = 0;

  // Asks the system to open `url` in the default browser. Any thread.
  virtual Status open_url(const std::string& url) = 0;

  // Clicks the first element matching the CSS `selector` in the page of window `label`, as a
  // user would. Diagnostics for the control channel; backends without pages fail. Any thread.
  virtual void click_in_page(const std::string& label, const std::string& selector) {}
};

// Completes once `fn` has run on the shell's main thread; the caller's task waits without
// blocking its thread.
Task<void> on_main(Shell& shell, std::function<void()> fn);

}  // namespace tavrin
