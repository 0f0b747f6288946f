// Start-up: assembles the program around a Shell and runs it until it quits.
#pragma once

#include <memory>

#include "app/version.hpp"
#include "state/state.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tavrin {

struct RunOptions {
  bool open_settings = false;  // open the settings window once set-up is done
  bool control_stdin = false;  // drive the program from standard input (shell/control_channel.hpp)
};

// Registers the set-up hook and the command dispatcher with `shell` and runs its event loop.
// Returns the exit status, or the set-up error.
Result<int> run(std::shared_ptr<Shell> shell, RunOptions options = {});

// The tray menu's item ids.
inline constexpr const char* kOpenDashboardItemId = "open_dashboard";
inline constexpr const char* kSettingsItemId = "settings";
inline constexpr const char* kStatusItemId = "status";
inline constexpr const char* kQuitItemId = "quit";

// The compiled-in application description (kVersion comes from app/version.hpp).
inline constexpr const char* kProductName = "Tavrin";
inline constexpr const char* kBundleIdentifier = "com.tavrin.desktop";

// The tray icon and menu as built at start-up.
TraySpec tray_spec();
// The settings window: label "settings", title "Tavrin Settings", 480 x 860, the settings page.
WindowSpec settings_window_spec();

// The menu actions. Main thread.
void handle_menu_item(const std::shared_ptr<Shell>& shell, const std::shared_ptr<AppState>& state,
                      const std::string& id);
// Shows the settings window, building it on first use. Main thread.
void open_settings_window(Shell& shell);
// The dashboard address for `port`: "http://localhost:<port>".
std::string dashboard_url(uint16_t port);

}  // namespace tavrin
