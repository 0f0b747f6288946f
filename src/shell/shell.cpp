/*
 * Lets a coroutine run work on the shell's main thread and wait for it to finish, and hands out an
 * event callback that does not keep the shell alive.
 */
#include "shell/shell.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace tavrin {

Task<void> on_main(Shell& shell, std::function<void()> fn) {
  auto init = [&shell, fn = std::move(fn)](auto handler) mutable {
    // std::function needs a copyable callable; the handler itself is move-only.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    shell.run_on_main([fn = std::move(fn), h] {
      fn();
      auto ex = asio::get_associated_executor(*h);
      // Posting resumes the coroutine through its own executor, so the code after co_await does
      // not run inside run_on_main().
      asio::post(ex, std::move(*h));
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init),
                                                                        asio::use_awaitable);
  co_await std::move(op);
}

std::function<void(const std::string&, const json::value&)> Shell::event_sink(
    const std::shared_ptr<Shell>& shell) {
  return [weak = std::weak_ptr<Shell>(shell)](const std::string& event, const json::value& payload) {
    // Once the shell is destroyed, lock() gives null and the event is dropped.
    if (auto sh = weak.lock()) sh->emit(event, payload);
  };
}

}  // namespace tavrin
