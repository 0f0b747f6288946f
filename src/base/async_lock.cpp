/*
 * Grants shared and exclusive holds to tasks, at once when possible and otherwise through one
 * queue. Parking and release both run the same grant step, which records the hold on the waiter's
 * behalf, so a woken task already owns the lock and does not try again. The guards handed out
 * carry that hold back to release.
 */
#include "base/async_lock.hpp"

namespace tavrin {
namespace detail {

bool FairLock::try_acquire(bool exclusive) {
  std::lock_guard lk(mu_);
  // Refuses even a compatible reader while others queue, so a newcomer cannot overtake them.
  if (writer_ || !queue_.empty()) return false;
  if (exclusive) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

Task<void> FairLock::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  auto park = [this, exclusive](Waiter w) {
    WakeList granted;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(Queued{exclusive, std::move(w)});
      // The holder may have released between try_acquire and here.
      grant_waiters_locked(granted);
    }
    granted.wake_all();
  };
  auto op = suspend_until_woken(std::move(park));
  co_await std::move(op);
}

// The caller holds mu_. With R, R, W, R queued on a free lock, both readers are granted and the
// loop stops at W because readers_ is 2; the last R stays behind it.
void FairLock::grant_waiters_locked(WakeList& granted) {
  while (!queue_.empty()) {
    Queued& q = queue_.front();
    if (q.exclusive) {
      if (writer_ || readers_ != 0) break;
      writer_ = true;
      granted.add(std::move(q.waiter));
      queue_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    granted.add(std::move(q.waiter));
    queue_.pop_front();
  }
}

void FairLock::release(bool exclusive) {
  WakeList granted;
  {
    std::lock_guard lk(mu_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    grant_waiters_locked(granted);
  }
  // Woken after mu_ is free, so a task that resumes at once can take it again.
  granted.wake_all();
}

}  // namespace detail

Task<LockGuard> AsyncMutex::lock() {
  auto op = lock_.acquire(true);
  co_await std::move(op);
  co_return LockGuard(&lock_, true);
}
LockGuard AsyncMutex::try_lock() {
  return lock_.try_acquire(true) ? LockGuard(&lock_, true) : LockGuard();
}

Task<LockGuard> AsyncRwLock::read() {
  auto op = lock_.acquire(false);
  co_await std::move(op);
  co_return LockGuard(&lock_, false);
}
Task<LockGuard> AsyncRwLock::write() {
  auto op = lock_.acquire(true);
  co_await std::move(op);
  co_return LockGuard(&lock_, true);
}
LockGuard AsyncRwLock::try_read() {
  return lock_.try_acquire(false) ? LockGuard(&lock_, false) : LockGuard();
}
LockGuard AsyncRwLock::try_write() {
  return lock_.try_acquire(true) ? LockGuard(&lock_, true) : LockGuard();
}

}  // namespace tavrin
