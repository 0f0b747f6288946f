// PathChannel: the bounded first-in first-out queue between the file-system watcher's callback
// thread (sender) and the inbox watcher's event task (the one receiver).
//
// send() blocks its thread while the queue is full, so no notification is ever dropped; it is
// called only from a plain thread, never from a runtime thread. offer() queues without waiting,
// past the bound, for the few paths a task hands back (the start-up scan). receive() suspends the
// task, not its thread; try_receive() never waits. wake() makes a waiting (or the next) receive()
// return an entry with an empty path, so the receiver can wait for a path or a moment, whichever
// comes first. close() ends the sending side: a blocked or later send() returns false and drops
// its path, while the receiver still gets every path already queued and then nullopt.
//
// Each entry carries what happened to the path and the moment it entered the queue, from which
// the receiver measures its settling wait.
//
// Thread-safety: every member may be called from any thread; there must be only one receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "base/waiter.hpp"
#include "ingest/inbox_change.hpp"

namespace tavrin {

struct QueuedPath {
  fs::path path;  // empty for a wake-up
  InboxChange change = InboxChange::Changed;
  std::chrono::steady_clock::time_point queued_at;
};

class PathChannel {
 public:
  explicit PathChannel(size_t capacity) : capacity_(capacity) {}
  PathChannel(const PathChannel&) = delete;
  PathChannel& operator=(const PathChannel&) = delete;

  // Queues `path`, waiting while the queue is full. False when the channel is closed.
  bool send(fs::path path, InboxChange change = InboxChange::Changed);
  // Queues `path` at once, full or not. False when the channel is closed.
  bool offer(fs::path path, InboxChange change);
  void close();
  // The next path, or a wake-up; nullopt once the channel is closed and empty.
  Task<std::optional<QueuedPath>> receive();
  // The next path if one is queued (wake-ups are left for receive()).
  std::optional<QueuedPath> try_receive();
  void wake();

  size_t size() const;

 private:
  void wake_receiver_locked(WakeList& woken);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<QueuedPath> queue_;
  bool closed_ = false;
  bool woken_ = false;
  std::optional<Waiter> receiver_;
};

}  // namespace tavrin
