// The control channel: drives a running program from its standard input, for scripted use and
// integration tests. It never touches the network.
//
// Input, one JSON object per line:
//   {"id": <any>, "command": "<name>", "args": {...}}  invoke a desktop command as a page would
//   {"menu": "<item id>"}                              choose a tray menu item
//   {"click": "<css selector>", "window": "<label>"}   click an element in a window's page
// Output, one line each on standard output (beside the log lines):
//   @reply {"id": <id>, "ok": true, "value": <result>} or {"id": <id>, "ok": false, "error": "..."}
//   @event {"event": "<name>", "payload": <payload>}
//   @error {"line": "<input>", "error": "..."}         for input that is not understood
// End of input leaves the program running.
//
// Thread-safety: start() once; the reader runs on a thread of its own; output lines are written
// whole under a lock.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace tavrin {

// Starts reading standard input on a detached thread and subscribes to every event.
void start_control_channel(std::shared_ptr<Shell> shell, CommandHandler commands);

}  // namespace tavrin
