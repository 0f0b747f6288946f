// IntakeTicket: how far one file's intake, running as a task of its own, has come. The inbox
// watcher begins a file once the file before it has its record queued for the catalog, so the
// catalog write that finishes one file overlaps the work on the next, and records queued while a
// write runs go out together in the next one; the ticket tells the watcher when it may go on and,
// later, how the intake ended.
//
// Thread-safety: every member may be called from any thread or task; queued() and ended() wake
// the waiting task through its executor, never inline.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "base/waiter.hpp"
#include "ingest/settle_book.hpp"

namespace tavrin {

class IntakeTicket {
 public:
  // The file's record has its place in the catalog's write queue.
  void queued();
  // The intake is over. Once only.
  void ended(HandOverEnd end);

  // Returns once queued() or ended() has been called.
  Task<void> until_queued_or_ended();
  // Returns how the intake ended, once it has.
  Task<HandOverEnd> until_ended();
  // How the intake ended; nullopt while it runs.
  std::optional<HandOverEnd> end() const;

 private:
  // Returns once ended() has been called, or (unless `for_end`) queued().
  Task<void> wait(bool for_end);
  // Wakes, under mu_, the waiters whose wait is over.
  void release_locked(WakeList& woken);

  mutable std::mutex mu_;
  bool queued_ = false;
  std::optional<HandOverEnd> end_;
  // Each waiter with whether it waits for the end (else for the queueing or the end).
  std::vector<std::pair<bool, Waiter>> waiters_;
};

}  // namespace tavrin
