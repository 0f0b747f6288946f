#include "ai/request_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "fake_server.hpp"

namespace tavrin {
namespace {

// However many tasks arrive at once, never more than the gate's capacity pass it together, and
// every one passes in the end.
TEST(RequestGate, AdmitsUpToCapacity) {
  test_runtime();
  for (size_t capacity : {1u, 4u}) {
    RequestGate gate(capacity);
    std::atomic<int> inside{0}, most{0}, passed{0};
    auto worker = [&]() -> Task<void> {
      auto wait = gate.acquire();
      RequestGate::Slot slot = co_await std::move(wait);
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      auto nap = sleep_for(std::chrono::milliseconds(2));
      co_await std::move(nap);
      --inside;
      ++passed;
    };
    std::vector<std::future<void>> done;
    for (int i = 0; i < 24; ++i)
      done.push_back(asio::co_spawn(Runtime::current().executor(), worker(), asio::use_future));
    for (auto& d : done) d.get();
    EXPECT_EQ(passed.load(), 24);
    EXPECT_LE(most.load(), static_cast<int>(capacity));
  }
}

}  // namespace
}  // namespace tavrin
