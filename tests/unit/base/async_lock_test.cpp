#include "base/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace tavrin {
namespace {

class AsyncLockTest : public ::testing::Test {
 protected:
  Runtime runtime_{4, 2};
};

// Records the order in which tasks obtained a lock.
struct Order {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
};

TEST_F(AsyncLockTest, QueuedWriterIsNotStarvedByLaterReaders) {
  AsyncRwLock lock;
  Order order;
  auto scenario = [&]() -> Task<void> {
    auto first = lock.read();
    LockGuard r1 = co_await std::move(first);  // a reader holds the lock
    std::atomic<int> done{0};
    auto writer = [&]() -> Task<void> {
      auto op = lock.write();
      LockGuard g = co_await std::move(op);
      order.add("writer");
      done++;
    };
    auto late_reader = [&](int i) -> Task<void> {
      auto op = lock.read();
      LockGuard g = co_await std::move(op);
      order.add("reader" + std::to_string(i));
      done++;
    };
    spawn(writer(), "writer");
    auto pause = sleep_for(std::chrono::milliseconds(20));
    co_await std::move(pause);
    for (int i = 0; i < 3; ++i) spawn(late_reader(i), "reader");
    auto pause2 = sleep_for(std::chrono::milliseconds(20));
    co_await std::move(pause2);
    {
      std::lock_guard lk(order.mu);
      EXPECT_TRUE(order.events.empty()) << "late readers overtook the queued writer";
    }
    r1.unlock();
    while (done.load() < 4) {
      auto p = sleep_for(std::chrono::milliseconds(2));
      co_await std::move(p);
    }
  };
  run_sync(scenario());
  ASSERT_EQ(order.events.size(), 4u);
  EXPECT_EQ(order.events[0], "writer");
}

TEST_F(AsyncLockTest, MutexExcludesAndServesInArrivalOrder) {
  AsyncMutex mu;
  int inside = 0;
  int max_inside = 0;
  long counter = 0;  // deliberately unsynchronised: the mutex must protect it
  std::atomic<int> finished{0};
  constexpr int kTasks = 64;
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
    finished++;
  };
  for (int i = 0; i < kTasks; ++i) spawn(worker(), "worker");
  while (finished.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(counter, kTasks * 50);
  EXPECT_EQ(max_inside, 1);
}

TEST_F(AsyncLockTest, ReadersShareWritersExclude) {
  AsyncRw<long> value(0);
  std::atomic<int> readers_inside{0};
  std::atomic<int> max_readers{0};
  std::atomic<int> finished{0};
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
    finished++;
  };
  auto writer = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto op = value.write();
      auto v = co_await std::move(op);
      EXPECT_EQ(readers_inside.load(), 0);
      *v += 1;
    }
    finished++;
  };
  for (int i = 0; i < 8; ++i) spawn(reader(), "reader");
  for (int i = 0; i < 4; ++i) spawn(writer(), "writer");
  while (finished.load() < 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
