// Fair asynchronous locks for tasks: AsyncMutex (one holder) and AsyncRwLock (many readers or one
// writer). Waiters are served strictly in arrival order, readers and writers alike: a reader that
// arrives after a queued writer waits behind it, so writers are never starved. A task that must
// wait is suspended, never its thread, and may hold a lock across co_await. Guards release on
// destruction.
//
// AsyncRw<T> and AsyncLocked<T> pair a lock with the value it protects.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"
#include "base/waiter.hpp"

namespace tavrin {

class AsyncRwLock;

namespace detail {
// The lock state shared by both lock kinds; a mutex is a reader-writer lock used only for writing.
class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  Task<void> acquire(bool exclusive);
  bool try_acquire(bool exclusive);
  void release(bool exclusive);

 private:
  struct Queued {
    bool exclusive;
    Waiter waiter;
  };
  void grant_waiters_locked(WakeList& granted);

  std::mutex mu_;
  unsigned readers_ = 0;
  bool writer_ = false;
  std::deque<Queued> queue_;
};
}  // namespace detail

// Releases one hold of a lock on destruction. Movable, not copyable.
class LockGuard {
 public:
  LockGuard() = default;
  LockGuard(detail::FairLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
  LockGuard(LockGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
      exclusive_ = o.exclusive_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->release(exclusive_);
  }
  bool owns_lock() const { return lock_ != nullptr; }

 private:
  detail::FairLock* lock_ = nullptr;
  bool exclusive_ = false;
};

class AsyncMutex {
 public:
  Task<LockGuard> lock();
  LockGuard try_lock();  // empty guard when the mutex is held or contended

 private:
  detail::FairLock lock_;
};

class AsyncRwLock {
 public:
  Task<LockGuard> read();
  Task<LockGuard> write();
  LockGuard try_read();
  LockGuard try_write();

 private:
  detail::FairLock lock_;
};

// A held lock together with access to the value it protects.
template <class T>
class Locked {
 public:
  Locked(LockGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() {
    guard_.unlock();
    value_ = nullptr;
  }

 private:
  LockGuard guard_;
  T* value_;
};

// A value behind a fair reader-writer lock.
template <class T>
class AsyncRw {
 public:
  template <class... Args>
  explicit AsyncRw(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Locked<const T>> read() {
    auto op = lock_.read();
    LockGuard g = co_await std::move(op);
    co_return Locked<const T>(std::move(g), &value_);
  }
  Task<Locked<T>> write() {
    auto op = lock_.write();
    LockGuard g = co_await std::move(op);
    co_return Locked<T>(std::move(g), &value_);
  }
  // The value for writing when the lock is free now; none when it is held or contended.
  std::optional<Locked<T>> try_write() {
    LockGuard g = lock_.try_write();
    if (!g.owns_lock()) return std::nullopt;
    return Locked<T>(std::move(g), &value_);
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

// A value behind a fair mutex.
template <class T>
class AsyncLocked {
 public:
  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Locked<T>> lock() {
    auto op = mu_.lock();
    LockGuard g = co_await std::move(op);
    co_return Locked<T>(std::move(g), &value_);
  }

 private:
  AsyncMutex mu_;
  T value_;
};

}  // namespace tavrin
