#include "ai/request_gate.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace tavrin {

Task<RequestGate::Slot> RequestGate::acquire() {
  {
    std::lock_guard lk(mu_);
    if (queue_.empty() && used_ < capacity_) {
      ++used_;
      co_return Slot(this);
    }
  }
  auto init = [this](auto handler) {
    std::deque<Waiter> ready;
    {
      asio::any_io_executor ex =
          asio::get_associated_executor(handler, Runtime::current().executor());
      std::lock_guard lk(mu_);
      queue_.push_back(
          Waiter{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
      admit_locked(ready);  // a slot may have come free since the check above
    }
    resume(ready);
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                        asio::use_awaitable);
  co_await std::move(op);
  co_return Slot(this);
}

void RequestGate::set_capacity(size_t capacity) {
  std::deque<Waiter> ready;
  {
    std::lock_guard lk(mu_);
    capacity_ = capacity;
    admit_locked(ready);
  }
  resume(ready);
}

void RequestGate::give_back() {
  std::deque<Waiter> ready;
  {
    std::lock_guard lk(mu_);
    --used_;
    admit_locked(ready);
  }
  resume(ready);
}

void RequestGate::admit_locked(std::deque<Waiter>& ready) {
  while (!queue_.empty() && used_ < capacity_) {
    ++used_;
    ready.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

// Admitted waiters resume on their own executors, never inline in the task that gave a slot back.
void RequestGate::resume(std::deque<Waiter>& ready) {
  for (auto& w : ready) {
    auto h = std::move(w.handler);
    asio::post(w.executor, [h = std::move(h)]() mutable { std::move(h)(); });
  }
}

RequestGate& generation_gate() {
  static RequestGate gate(1);
  return gate;
}

RequestGate& embedding_gate() {
  static RequestGate gate(4);
  return gate;
}

}  // namespace tavrin
