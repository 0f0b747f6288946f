// InboxWatcher: makes a library's inbox folder a drop box. Every file created, written, changed
// or moved into the inbox is handed to process_file once it has settled, and so is every file
// already there when the watcher starts.
//
// Two detached tasks do the work. The event task books the notifications that the file-system
// watcher's callback queues (a bounded queue of 100; the callback thread waits when it is full, so
// nothing is dropped; hidden names, sidecars, temporary files and folders are dropped before
// they are queued) in a SettleBook, and hands over the paths one after another as they become
// ready: a file is ready once it has not changed for kSettle (500 ms) since its last change — and,
// when a writer was seen writing it, once that writer has closed it, or left it untouched for
// kWriterGrace — so a slow copy is not taken half-written. The waits of many paths run side by
// side. The next file is begun as soon as the one before has its record queued for the catalog:
// files are still taken in one after another and recorded in order, but the catalog write that
// finishes one overlaps the work on the next, and a burst of files shares a few writes. A path
// whose file has left the inbox is forgotten, so a new file dropped under a name taken in before is
// taken in too. A file that was passed over (not an asset, or reported) rests until it changes; one
// whose processing failed is tried again after a back-off from kFirstRetry, doubling up to
// kMaxRetry, since what failed it (a full disk) may have passed. The start-up scan task processes,
// in listing order and without waiting, the files in the inbox when the watcher starts; one changed
// within the settling time may still be open to its writer and is left to the event task, held for
// kScanGuessGrace unless it is seen being written, and one that fails is handed to it for the
// back-off. The scan begins its files in the same way. The two tasks may thus process two files at
// once, never the same one. Both tell an InboxBoard where each file stands, so the inbox can be
// listed with what becomes of each file (list_inbox()), and a file left in the inbox — refused as
// it stands, or failed and waiting for its retry — is logged once, at info level, with the reason.
//
// Lifetime: the watcher holds only the running file-system watcher. Dropping the last reference
// stops watching and closes the queue; the event task still handles the paths already queued
// (as they settle; writers are no longer waited for), then ends. The scan, if still running,
// finishes its listing. Both tasks keep the root they were started with.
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
class InboxBoard;
class PathChannel;

class InboxWatcher : public InboxWatch {
 public:
  // How long a file must stay unchanged after its last change before it is taken in.
  static constexpr std::chrono::milliseconds kSettle{500};
  // How long a file a writer still holds open may stay unchanged before it is taken in all the
  // same.
  static constexpr std::chrono::seconds kWriterGrace{60};
  // How long a file that the start-up scan found freshly changed, and that no notification has
  // shown being written since, is held on the guess that its writer may still have it open.
  static constexpr std::chrono::seconds kScanGuessGrace{5};
  // The back-off between attempts at a file whose processing failed.
  static constexpr std::chrono::seconds kFirstRetry{2};
  static constexpr std::chrono::seconds kMaxRetry{300};
  static constexpr size_t kQueueCapacity = 100;

  // Watches `inbox` (non-recursively) and starts the event task and the start-up scan for the
  // library `root` (as text); the catalog store and settings are the state's. Returns the error of
  // the file-system watcher when the folder cannot be watched; no task is started then. Does not
  // wait for any file to be processed.
  static Result<std::shared_ptr<InboxWatcher>> start(fs::path inbox, std::string root,
                                                     std::shared_ptr<AppState> state);

  ~InboxWatcher() override;

  // The inbox's files with what becomes of each (ingest/inbox_listing.hpp). Blocking.
  std::vector<InboxFile> list_inbox() const override;
  uint64_t inbox_generation() const override;
  InboxWatcher(const InboxWatcher&) = delete;
  InboxWatcher& operator=(const InboxWatcher&) = delete;

 private:
  InboxWatcher(std::unique_ptr<FsWatcher> watcher, std::shared_ptr<PathChannel> channel,
               fs::path inbox, std::shared_ptr<InboxBoard> board);

  std::unique_ptr<FsWatcher> fs_watcher_;
  std::shared_ptr<PathChannel> channel_;
  const fs::path inbox_;
  // Shared with the two tasks and the callback; outlives the watcher while they run.
  std::shared_ptr<InboxBoard> board_;
};

// Starts a watcher for the library `root` on its inbox (the root text followed by "/inbox", as
// given: no normalisation) and stores it in the state's watcher slot, dropping and thereby
// stopping the previous one. When the inbox cannot be watched, returns the error and leaves the
// slot, and so the previous watcher, as it was. Takes the watcher lock only: a caller holding
// config or catalog keeps the lock order.
Task<Status> replace_inbox_watcher(std::shared_ptr<AppState> state, std::string root);

}  // namespace tavrin
