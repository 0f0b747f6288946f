#include "base/async_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace tavrin {
namespace detail {

bool FairLock::try_acquire(bool exclusive) {
  std::lock_guard lk(mu_);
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
  auto init = [this, exclusive](auto handler) {
    std::deque<Ready> ready;
    {
      asio::any_io_executor ex = asio::get_associated_executor(handler, Runtime::current().executor());
      std::lock_guard lk(mu_);
      queue_.push_back(
          Waiter{exclusive, Ready{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))}});
      // The holder may have released between try_acquire and here.
      grant_waiters_locked(ready);
    }
    resume(ready);
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                         asio::use_awaitable);
  co_await std::move(op);
}

// Resumes granted waiters on their own executors, never inline in the releasing task.
void FairLock::resume(std::deque<Ready>& ready) {
  for (auto& r : ready) {
    auto h = std::move(r.handler);
    asio::post(r.executor, [h = std::move(h)]() mutable { std::move(h)(); });
  }
}

void FairLock::grant_waiters_locked(std::deque<Ready>& ready) {
  while (!queue_.empty()) {
    Waiter& w = queue_.front();
    if (w.exclusive) {
      if (writer_ || readers_ != 0) break;
      writer_ = true;
      ready.push_back(std::move(w.ready));
      queue_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    ready.push_back(std::move(w.ready));
    queue_.pop_front();
  }
}

void FairLock::release(bool exclusive) {
  std::deque<Ready> ready;
  {
    std::lock_guard lk(mu_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    grant_waiters_locked(ready);
  }
  resume(ready);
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
