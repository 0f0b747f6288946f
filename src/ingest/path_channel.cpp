/*
 * One mutex guards the queue, both flags and the parked receiver. A call that gives the receiver
 * something to see changes that state under the lock, moves the parked Waiter into a local
 * WakeList, and wakes it once the lock is released. The wake-up itself carries no data: the
 * receiver loops and reads the state again.
 */
#include "ingest/path_channel.hpp"

namespace tavrin {

bool PathChannel::send(fs::path path, InboxChange change) {
  WakeList woken;
  {
    std::unique_lock lk(mu_);
    // offer() can push the size past capacity_: with capacity 2 and 3 queued, a sender stays
    // blocked until two entries are taken.
    room_.wait(lk, [this] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back({std::move(path), change, std::chrono::steady_clock::now()});
    wake_receiver_locked(woken);
  }
  woken.wake_all();
  return true;
}

bool PathChannel::offer(fs::path path, InboxChange change) {
  WakeList woken;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    queue_.push_back({std::move(path), change, std::chrono::steady_clock::now()});
    wake_receiver_locked(woken);
  }
  woken.wake_all();
  return true;
}

void PathChannel::wake() {
  WakeList woken;
  {
    std::lock_guard lk(mu_);
    woken_ = true;
    wake_receiver_locked(woken);
  }
  woken.wake_all();
}

std::optional<QueuedPath> PathChannel::try_receive() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  QueuedPath next = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return next;
}

void PathChannel::close() {
  WakeList woken;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    wake_receiver_locked(woken);
  }
  // Every blocked sender must return false, so waking one would not do.
  room_.notify_all();
  woken.wake_all();
}

size_t PathChannel::size() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void PathChannel::wake_receiver_locked(WakeList& woken) {
  if (receiver_) {
    woken.add(std::move(*receiver_));
    // A moved-from optional still holds a value; the reset keeps a later call from waking the same
    // Waiter twice.
    receiver_.reset();
  }
}

Task<std::optional<QueuedPath>> PathChannel::receive() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        QueuedPath next = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        co_return next;
      }
      // Queued paths go first, and several wake() calls before this point collapse into one empty
      // entry, delivered even after close().
      if (woken_) {
        woken_ = false;
        co_return QueuedPath{{}, InboxChange::Changed, std::chrono::steady_clock::now()};
      }
      if (closed_) co_return std::nullopt;
    }
    // Park until a sender or close() wakes us, then look again.
    auto park = [this](Waiter w) {
      WakeList now;
      {
        std::lock_guard lk(mu_);
        receiver_.emplace(std::move(w));
        // Something may have arrived between the look above and here.
        if (!queue_.empty() || closed_ || woken_) wake_receiver_locked(now);
      }
      now.wake_all();
    };
    auto wait = suspend_until_woken(std::move(park));
    co_await std::move(wait);
  }
}

}  // namespace tavrin
