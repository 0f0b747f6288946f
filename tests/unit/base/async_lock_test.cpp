#include "base/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace tavrin {
namespace {

class AsyncLockTest : public ::testing::Test {
 protected:
  Runtime runtime_{4, 2};
};

// One io thread: a task runs uninterrupted until it waits for a lock, so the order in which tasks
// note their arrival just before asking is the order in which the lock saw them, and a yield lets
// every task started before it reach the lock first.
class AsyncLockOrderTest : public ::testing::Test {
 protected:
  Runtime runtime_{1, 1};
};

// Lets every handler queued before the caller run first.
Task<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  auto op = asio::post(ex, asio::use_awaitable);
  co_await std::move(op);
}

// Records the order of events seen by several tasks.
struct Order {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
};

TEST_F(AsyncLockOrderTest, QueuedWriterIsNotStarvedByLaterReaders) {
  AsyncRwLock lock;
  Order order;
  std::latch done(4);
  auto writer = [&]() -> Task<void> {
    auto op = lock.write();
    LockGuard g = co_await std::move(op);
    order.add("writer");
    done.count_down();
  };
  auto late_reader = [&](int i) -> Task<void> {
    auto op = lock.read();
    LockGuard g = co_await std::move(op);
    order.add("reader" + std::to_string(i));
    done.count_down();
  };
  auto scenario = [&]() -> Task<void> {
    auto first = lock.read();
    LockGuard r1 = co_await std::move(first);  // a reader holds the lock
    spawn(writer(), "writer");
    auto queued = yield();
    co_await std::move(queued);  // the writer waits behind the reader
    for (int i = 0; i < 3; ++i) spawn(late_reader(i), "reader");
    auto arrived = yield();
    co_await std::move(arrived);  // the late readers have asked too
    EXPECT_TRUE(order.snapshot().empty()) << "late readers overtook the queued writer";
    r1.unlock();
  };
  run_sync(scenario());
  done.wait();
  EXPECT_EQ(order.snapshot(),
            (std::vector<std::string>{"writer", "reader0", "reader1", "reader2"}));
}

TEST_F(AsyncLockOrderTest, MutexServesWaitersInArrivalOrder) {
  AsyncMutex mu;
  Order arrived, served;
  const int spawn_order[] = {3, 0, 4, 1, 2};
  std::latch done(std::size(spawn_order) + 1);
  auto waiter = [&](int i) -> Task<void> {
    arrived.add(std::to_string(i));  // nothing else runs between this and the lock's queue
    auto op = mu.lock();
    LockGuard g = co_await std::move(op);
    served.add(std::to_string(i));
    done.count_down();
  };
  auto scenario = [&]() -> Task<void> {
    auto first = mu.lock();
    LockGuard held = co_await std::move(first);
    for (int i : spawn_order) spawn(waiter(i), "waiter");
    auto queued = yield();
    co_await std::move(queued);
    EXPECT_TRUE(served.snapshot().empty()) << "a waiter got in while the mutex was held";
    held.unlock();
    // Arrives while the first waiter is being handed the mutex: it must queue behind the rest.
    spawn(waiter(5), "late waiter");
  };
  run_sync(scenario());
  done.wait();
  EXPECT_EQ(arrived.snapshot(), (std::vector<std::string>{"3", "0", "4", "1", "2", "5"}));
  EXPECT_EQ(served.snapshot(), arrived.snapshot());
}

TEST_F(AsyncLockTest, MutexExcludesAcrossSuspensions) {
  AsyncMutex mu;
  int inside = 0;
  int max_inside = 0;
  long counter = 0;  // deliberately unsynchronised: the mutex must protect it
  constexpr int kTasks = 64;
  std::latch finished(kTasks);
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto op = mu.lock();
      LockGuard g = co_await std::move(op);
      ++inside;
      max_inside = std::max(max_inside, inside);
      long before = counter;
      auto y = sleep_for(std::chrono::microseconds(0));
      co_await std::move(y);  // held across a suspension
      counter = before + 1;
      --inside;
    }
    finished.count_down();
  };
  for (int i = 0; i < kTasks; ++i) spawn(worker(), "worker");
  finished.wait();
  EXPECT_EQ(counter, kTasks * 50);
  EXPECT_EQ(max_inside, 1);
}

TEST_F(AsyncLockTest, ReadersShareWritersExclude) {
  AsyncRw<long> value(0);
  std::atomic<int> readers_inside{0};
  std::atomic<int> max_readers{0};
  std::latch finished(12);
  auto reader = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto op = value.read();
      auto v = co_await std::move(op);
      int n = ++readers_inside;
      int m = max_readers.load();
      while (n > m && !max_readers.compare_exchange_weak(m, n)) {
      }
      auto y = sleep_for(std::chrono::microseconds(200));
      co_await std::move(y);
      EXPECT_GE(*v, 0);
      --readers_inside;
    }
    finished.count_down();
  };
  auto writer = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto op = value.write();
      auto v = co_await std::move(op);
      EXPECT_EQ(readers_inside.load(), 0);
      *v += 1;
    }
    finished.count_down();
  };
  for (int i = 0; i < 8; ++i) spawn(reader(), "reader");
  for (int i = 0; i < 4; ++i) spawn(writer(), "writer");
  finished.wait();
  auto check = [&]() -> Task<long> {
    auto op = value.read();
    auto v = co_await std::move(op);
    co_return *v;
  };
  EXPECT_EQ(run_sync(check()), 80);
  EXPECT_GT(max_readers.load(), 1) << "readers never shared the lock";
}

}  // namespace
}  // namespace tavrin
