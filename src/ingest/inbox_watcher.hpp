// InboxWatcher: makes a library's inbox folder a drop box. Every regular file created, changed or
// moved into the inbox is handed to process_file, and so is every regular file already there when
// the watcher starts.
//
// Two detached tasks do the work. The event task takes the paths that the file-system watcher's
// callback queues (a bounded queue of 100; the callback thread waits when it is full, so nothing
// is dropped) and handles them strictly one after another, in notification order: a path already
// handled by this watcher is skipped; otherwise it is handled no sooner than 500 ms after it was
// queued (the waits of a burst overlap), skipped without being remembered if nothing exists there
// any more, and processed. The set of handled paths is emptied when it grows past 1,000. The
// start-up scan task processes, in listing order and without waiting, the regular files in the
// inbox when the watcher starts. The two tasks may thus process two files at once.
//
// Lifetime: the watcher holds only the running file-system watcher. Dropping the last reference
// stops watching and closes the queue; the event task still handles the paths already queued,
// then ends. The scan, if still running, finishes its listing. Both tasks keep the root they were
// started with.
//
// Thread-safety: start() may be called from any thread or task; the returned object may be
// dropped from any thread except the file-system watcher's own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "state/state.hpp"

namespace tavrin {

class FsWatcher;
class PathChannel;

class InboxWatcher : public InboxWatch {
 public:
  // The settling time measured from the moment a path was queued.
  static constexpr std::chrono::milliseconds kSettle{500};
  static constexpr size_t kQueueCapacity = 100;
  static constexpr size_t kHandledLimit = 1000;

  // Watches `inbox` (non-recursively) and starts the event task and the start-up scan for the
  // library `root` (as text); the catalog store and settings are the state's. Returns the error of
  // the file-system watcher when the folder cannot be watched; no task is started then. Does not
  // wait for any file to be processed.
  static Result<std::shared_ptr<InboxWatcher>> start(fs::path inbox, std::string root,
                                                     std::shared_ptr<AppState> state);

  ~InboxWatcher() override;
  InboxWatcher(const InboxWatcher&) = delete;
  InboxWatcher& operator=(const InboxWatcher&) = delete;

 private:
  InboxWatcher(std::unique_ptr<FsWatcher> watcher, std::shared_ptr<PathChannel> channel);

  std::unique_ptr<FsWatcher> fs_watcher_;
  std::shared_ptr<PathChannel> channel_;
};

// Starts a watcher for the library `root` on its inbox (the root text followed by "/inbox", as
// given: no normalisation) and stores it in the state's watcher slot, dropping and thereby
// stopping the previous one. When the inbox cannot be watched, returns the error and leaves the
// slot, and so the previous watcher, as it was. Takes the watcher lock only: a caller holding
// config or catalog keeps the lock order.
Task<Status> replace_inbox_watcher(std::shared_ptr<AppState> state, std::string root);

}  // namespace tavrin
