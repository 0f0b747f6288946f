// Waiter: a task suspended until something wakes it, and suspend_until_woken(), which suspends
// the calling task and hands its Waiter to the caller's queue. The fair locks, the request gates
// and the path channel build their queues from these, each under its own mutex.
//
// A woken task resumes on its own executor through a post: never inline in the thread or task
// that wakes it, and never while the waker holds its lock. A waker therefore collects the waiters
// it grants in a WakeList while it holds the lock and wakes them once it has released it.
//
// Thread-safety: a Waiter or WakeList belongs to whoever holds it; waking may happen on any
// thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace tavrin {

class Waiter {
 public:
  Waiter(asio::any_io_executor executor, asio::any_completion_handler<void()> handler)
      : executor_(std::move(executor)), handler_(std::move(handler)) {}

  // Resumes the suspended task on its own executor. Once only.
  void wake() && {
    asio::post(executor_, [h = std::move(handler_)]() mutable { std::move(h)(); });
  }

 private:
  asio::any_io_executor executor_;
  asio::any_completion_handler<void()> handler_;
};

// Waiters granted under a lock, to be woken after it is released.
class WakeList {
 public:
  void add(Waiter w) { ready_.push_back(std::move(w)); }
  void wake_all() {
    for (auto& w : ready_) std::move(w).wake();
    ready_.clear();
  }

 private:
  std::vector<Waiter> ready_;
};

// Suspends the calling task until its Waiter is woken. `park(Waiter)` runs on the calling
// thread once the task is suspended; it stores the waiter where a waker will find it, or wakes it
// at once when what it waits for has come meanwhile (wake it after releasing any lock it took).
template <class Park>
Task<void> suspend_until_woken(Park park) {
  auto init = [park = std::move(park)](auto handler) mutable {
    asio::any_io_executor ex =
        asio::get_associated_executor(handler, Runtime::current().executor());
    park(Waiter(std::move(ex), asio::any_completion_handler<void()>(std::move(handler))));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                     asio::use_awaitable);
}

}  // namespace tavrin
