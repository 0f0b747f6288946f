#include "ingest/path_channel.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace tavrin {

bool PathChannel::send(fs::path path) {
  std::optional<Waiting> wake;
  {
    std::unique_lock lk(mu_);
    room_.wait(lk, [this] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back({std::move(path), std::chrono::steady_clock::now()});
    wake_receiver_locked(wake);
  }
  resume(wake);
  return true;
}

void PathChannel::close() {
  std::optional<Waiting> wake;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    wake_receiver_locked(wake);
  }
  room_.notify_all();
  resume(wake);
}

size_t PathChannel::size() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void PathChannel::wake_receiver_locked(std::optional<Waiting>& out) {
  if (receiver_) {
    out = std::move(receiver_);
    receiver_.reset();
  }
}

// The receiver resumes on its own executor, never inline on the sender's thread.
void PathChannel::resume(std::optional<Waiting>& w) {
  if (!w) return;
  auto h = std::move(w->handler);
  asio::post(w->executor, [h = std::move(h)]() mutable { std::move(h)(); });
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
      if (closed_) co_return std::nullopt;
    }
    // Park until a sender or close() wakes us, then look again.
    auto init = [this](auto handler) {
      std::optional<Waiting> now;
      {
        asio::any_io_executor ex =
            asio::get_associated_executor(handler, Runtime::current().executor());
        std::lock_guard lk(mu_);
        receiver_ =
            Waiting{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))};
        // Something may have arrived between the look above and here.
        if (!queue_.empty() || closed_) wake_receiver_locked(now);
      }
      resume(now);
    };
    auto park = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                            asio::use_awaitable);
    co_await std::move(park);
  }
}

}  // namespace tavrin
