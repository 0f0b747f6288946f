// The headless Shell: no tray and no windows. The event loop waits for SIGINT or SIGTERM (the
// stand-in for the tray's quit item) and then returns status 0. The tray is kept as a model
// (item texts, enabled flags, the menu callback) so the menu can be driven through choose_item();
// status-item texts are logged at debug level (target tavrin_desktop::shell) when they change;
// events reach listeners. There is no separate main thread: run_on_main() runs its work at once
// on the calling thread, serialised by a lock.
//
// Thread-safety: as Shell.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "shell/shell.hpp"

namespace tavrin {

class HeadlessShell : public Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  std::string_view backend_name() const override { return "headless"; }
  Result<int> run(std::function<Status()> setup) override;
  void quit(int status) override;
  Status create_tray(TraySpec spec, std::function<void(const std::string& id)> on_menu) override;
  void run_on_main(std::function<void()> fn) override;
  void set_item_text(const std::string& id, std::string text) override;
  void choose_item(const std::string& id) override;
  void activate() override {}
  Result<bool> show_window(const WindowSpec& spec) override;
  void hide_window(const std::string& label) override {}
  void emit(const std::string& event, const json::value& payload) override;
  void add_listener(EventListener listener) override;
  void set_command_handler(CommandHandler handler) override;
  void pick_folder(std::function<void(std::optional<std::string>)> done) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  Status open_url(const std::string& url) override;

  // For tests and diagnostics.
  std::string item_text(const std::string& id) const;
  void invoke(std::string name, json::value args, CommandReply reply);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  int status_ = 0;
  std::recursive_mutex main_mu_;  // stands in for the main thread
  std::map<std::string, TrayItem> items_;
  std::function<void(const std::string&)> on_menu_;
  std::vector<EventListener> listeners_;
  CommandHandler commands_;
  bool autostart_ = false;
};

}  // namespace tavrin
