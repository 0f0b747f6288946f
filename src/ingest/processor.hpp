// The file processor: turns one file lying in the library's inbox into a catalogued asset.
//
// process_file passes over what the inbox screening sets aside (sidecars, hidden and temporary
// files) or refuses (a type the tables do not list, a name that is not UTF-8, a symbolic link —
// never followed: a link could lead anywhere —, an empty file, one that cannot be read; see
// ingest/inbox_screen.hpp). It logs nothing about them: the watcher reports each such file once
// (a file still being written is the watcher's to wait for). Any other
// file is counted in the state's processing_count for exactly as long as its processing runs,
// whatever the outcome, and processed: its sidecar read, its size measured, the change noted in
// the library's journal, its media step (thumbnail, dimensions, colours) run in a media worker
// process, the file renamed into <root>/assets as <id>.<ext>, the asset appended to the catalog,
// the sidecar deleted (if it is still the one that was read), the note cleared and the background
// AI work started detached. A failure is logged at error level as "Failed to process <name>:
// <message>" and undone: the thumbnail removed, a file already moved put back into the inbox
// beside its sidecar (under a variant of its name when another file has taken it meanwhile —
// nothing is ever overwritten), the note cleared. What a crash cuts off, recovery finishes from
// the note at the next start (ingest/recovery.hpp).
//
// Thread-safety: process_file may run for several files at once; runs share only the catalog
// store (serialised by its own lock) and the atomic processing_count.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/runtime.hpp"

namespace tavrin {

struct AppState;

// How one call ended.
enum class IntakeOutcome {
  Taken,       // the file is in the library now
  PassedOver,  // not an asset, or reported and left in the inbox
  Failed,      // processing failed (logged); the file is in the inbox, to be tried again
};

// How one call ended and why: for a file passed over, the screening's reason (empty for files
// set aside); for a failure, its message.
struct Intake {
  IntakeOutcome outcome = IntakeOutcome::PassedOver;
  std::string reason;
};

// Processes the inbox file `path` for the library `root` (the root as text, as the watcher was
// started with). Never fails: every problem ends in a log line. The catalog store and the model
// settings are taken from `state`.
Task<IntakeOutcome> process_file(fs::path path, std::string root, std::shared_ptr<AppState> state);
// The same, with the reason. `queued`, when given, is called once the file's record has its place
// in the catalog's write queue (never when the file fails or is passed over before that): the
// caller may then begin the next file, whose record is written after this one's, while this call
// still waits for the write.
Task<Intake> take_in(fs::path path, std::string root, std::shared_ptr<AppState> state,
                     std::function<void()> queued = {});

}  // namespace tavrin
