/*
 * Runs coroutines on a set of I/O threads, beside a second pool, blocking_. Construction publishes
 * the single Runtime in g_runtime, through which spawn finds its executor, so a Runtime must exist
 * before the first spawn. Shutdown ends the I/O threads before the second pool.
 */
#include "base/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "base/log.hpp"

namespace tavrin {

namespace {
std::atomic<Runtime*> g_runtime{nullptr};

unsigned cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_(),
      work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads ? blocking_threads : std::max(4u, cores())) {
  Runtime* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "tavrin: a second Runtime was created\n");
    std::abort();
  }
  // Zero means one thread per core but at least two: a single-core machine gets 2, an eight-core
  // one 8.
  unsigned n = io_threads ? io_threads : std::max(2u, cores());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  // Cleared only after shutdown, so tasks still running until then can call current().
  g_runtime.store(nullptr);
}

Runtime& Runtime::current() {
  Runtime* r = g_runtime.load();
  if (!r) {
    std::fprintf(stderr, "tavrin: no Runtime exists\n");
    std::abort();
  }
  return *r;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // io_.stop() makes run() return without draining queued work. Because of the joins, an I/O
  // thread must not call this itself.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

namespace detail {
void log_task_failure(const std::string& name, std::exception_ptr e) {
  static auto& log = log::get("tavrin_desktop::runtime");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log.error("task {} failed: {}", name, ex.what());
  } catch (...) {
    log.error("task {} failed with an unknown exception", name);
  }
}
}  // namespace detail

void spawn(Task<void> task, std::string name) {
  asio::co_spawn(Runtime::current().executor(), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (e) detail::log_task_failure(name, e);
                 });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace tavrin
