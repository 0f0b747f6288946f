// The file processor: turns one file lying in the library's inbox into a catalogued asset.
//
// process_file skips, silently, names that are not UTF-8, sidecars (".meta.json"), hidden files
// (leading "."), temporary files (".tmp") and extensions the type tables do not list. Any other
// file is counted in the state's processing_count for exactly as long as its processing runs,
// whatever the outcome, and processed: its sidecar read, its size measured, its media step
// (thumbnail, dimensions, colours) run in a media worker process, the file renamed into
// <root>/assets as <id>.<ext>, the asset appended to the catalog, the sidecar deleted, and the
// background AI work started detached. A failure is logged at error level as
// "Failed to process <name>: <message>"; a file that fails before its move stays in the inbox,
// and one whose catalog entry cannot be written is put back there, beside its sidecar.
//
// Thread-safety: process_file may run for several files at once; runs share only the catalog
// store (serialised by its own lock) and the atomic processing_count.
#pragma once

#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/runtime.hpp"

namespace tavrin {

struct AppState;

// Processes the inbox file `path` for the library `root` (the root as text, as the watcher was
// started with). Never fails: every problem ends in a log line. The catalog store and the model
// settings are taken from `state`.
Task<void> process_file(fs::path path, std::string root, std::shared_ptr<AppState> state);

}  // namespace tavrin
