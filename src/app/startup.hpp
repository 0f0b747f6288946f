// Start-up: assembles the program around a Shell and runs it until it quits.
#pragma once

#include <memory>

#include "app/state.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tavrin {

struct RunOptions {
  bool open_settings = false;  // open the settings window once set-up is done
};

// Registers the set-up hook and the command dispatcher with `shell` and runs its event loop.
// Returns the exit status, or the set-up error.
Result<int> run(std::shared_ptr<Shell> shell, RunOptions options = {});

// The tray menu's item ids.
inline constexpr const char* kStatusItemId = "status";

}  // namespace tavrin
