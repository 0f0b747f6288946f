// The processing-status reporter: every second (a sleep after each round) publishes
// processing_count as the processing-status event and as the tray's status line; and the
// inbox-status event ({"refused": r, "waiting": n}) whenever the inbox's listing changed, every
// second while files are processed and once when that is over: `waiting` is the number of files
// waiting in the inbox while files are processed (0 otherwise), `refused` the number that will
// not be taken in as they stand.
#pragma once

#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavrin {

// "Status: Idle" for 0, otherwise "Processing (<n>)...".
std::string status_text(uint32_t n);

// Runs until the process ends. `shell` may be null (no tray line then).
Task<void> run_status_reporter(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
                               std::string status_item_id);

}  // namespace tavrin
