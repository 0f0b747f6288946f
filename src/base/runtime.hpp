// The async runtime: one multi-threaded io_context (max(2, cores) threads) that runs every task,
// and a separate thread pool for blocking file, image, PDF and video work.
//
// Thread-safety: all free functions here may be called from any thread once a Runtime exists.
// Exactly one Runtime exists per process; it is created by the entry point (or a test) and lives
// until the process ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrin {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // io_threads == 0 means max(2, hardware cores); blocking_threads == 0 means max(4, cores).
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();  // stops and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime& current();  // REQUIRES: a Runtime exists.

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the io threads (tasks in flight are abandoned) and joins them.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {
void log_task_failure(const std::string& name, std::exception_ptr e);
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
// Exceptions thrown by fn are rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto work = [f = std::move(fn)]() mutable -> Task<R> { co_return f(); };
  auto op = asio::co_spawn(Runtime::current().blocking_pool(), std::move(work), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Starts a detached task on the io runtime. An exception that escapes it is logged at error
// level with the task's name, never lost silently and never fatal.
void spawn(Task<void> task, std::string name);

// Runs a task to completion from a thread that is not an io thread (start-up on the main thread,
// tests). Blocks the calling thread; never call it from inside a task.
template <class T>
T run_sync(Task<T> task) {
  auto fut = asio::co_spawn(Runtime::current().executor(), std::move(task), asio::use_future);
  return fut.get();
}

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tavrin
