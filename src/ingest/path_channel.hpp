// PathChannel: the bounded first-in first-out queue between the file-system watcher's callback
// thread (sender) and the inbox watcher's event task (the one receiver).
//
// send() blocks its thread while the queue is full, so no notification is ever dropped; it is
// called only from a plain thread, never from a runtime thread. receive() suspends the task, not
// its thread. close() ends the sending side: a blocked or later send() returns false and drops its
// path, while the receiver still gets every path already queued and then nullopt.
//
// Each entry carries the moment it entered the queue, from which the receiver measures its
// settling wait.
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

namespace tavrin {

struct QueuedPath {
  fs::path path;
  std::chrono::steady_clock::time_point queued_at;
};

class PathChannel {
 public:
  explicit PathChannel(size_t capacity) : capacity_(capacity) {}
  PathChannel(const PathChannel&) = delete;
  PathChannel& operator=(const PathChannel&) = delete;

  // Queues `path`, waiting while the queue is full. False when the channel is closed.
  bool send(fs::path path);
  void close();
  // The next path; nullopt once the channel is closed and empty.
  Task<std::optional<QueuedPath>> receive();

  size_t size() const;

 private:
  void wake_receiver_locked(WakeList& woken);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<QueuedPath> queue_;
  bool closed_ = false;
  std::optional<Waiter> receiver_;
};

}  // namespace tavrin
