// The processing-status reporter: every second (a sleep after each round) publishes
// processing_count as the processing-status event and as the tray's status line; while files are
// processed, also the number of files waiting in the inbox as the inbox-status event
// ({"waiting": n}, and once with 0 when processing is over).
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
