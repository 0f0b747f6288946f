/*
 * Exercises a bounded queue of paths from two sides: plain threads make the blocking calls, while
 * the test thread drives the receiving coroutine to its end through run_sync. The tests check the
 * bound, the order of delivery, and how closing or waking ends a wait. Short sleeps give the other
 * side time to block before the state changes.
 */
#include "ingest/path_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

std::optional<QueuedPath> receive(PathChannel& ch) { return run_sync(ch.receive()); }

TEST(PathChannel, SenderWaitsWhileFullAndNothingIsLost) {
  test_runtime();
  PathChannel ch(3);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(ch.send(std::to_string(i)));
      ++sent;
    }
  });
  // Only sends that have returned are counted, so the count stops at the bound of 3 while the send
  // of "3" waits. The sleep after this gives a fourth send time to slip through if the bound did
  // not hold.
  ASSERT_TRUE(test::eventually([&] { return sent == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 3);  // blocked on the fourth
  EXPECT_EQ(ch.size(), 3u);
  for (int i = 0; i < 10; ++i) {
    auto p = receive(ch);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->path, std::to_string(i));
  }
  sender.join();
}

TEST(PathChannel, ReceiverWaitsForASender) {
  test_runtime();
  PathChannel ch(100);
  auto before = std::chrono::steady_clock::now();
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    ch.send("late");
  });
  auto p = receive(ch);
  sender.join();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "late");
  // The sender sleeps at least 30 ms after before was taken, so the stamp has to date from the
  // send, not from the start of the receiver's wait.
  EXPECT_GE(p->queued_at, before + 30ms);
}

TEST(PathChannel, CloseDrainsThenEndsAndReleasesBlockedSenders) {
  test_runtime();
  PathChannel ch(2);
  ch.send("a");
  ch.send("b");
  std::atomic<int> refused{0};
  std::thread blocked([&] {
    if (!ch.send("c")) ++refused;
  });
  // Gives "c" time to block on the full channel. Should close() come first, the send is refused
  // all the same, so the count of 1 holds in either order.
  std::this_thread::sleep_for(30ms);
  ch.close();
  blocked.join();
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(ch.send("d"));
  EXPECT_EQ(receive(ch)->path, "a");
  EXPECT_EQ(receive(ch)->path, "b");
  // Asked twice, because the end must be lasting and not a single signal that one receive uses up.
  EXPECT_FALSE(receive(ch));
  EXPECT_FALSE(receive(ch));
}

TEST(PathChannel, CloseWakesAWaitingReceiver) {
  test_runtime();
  PathChannel ch(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    ch.close();
  });
  EXPECT_FALSE(receive(ch));
  closer.join();
}

// A wake-up ends a wait with an empty path; paths already queued come first, each with its change.
TEST(PathChannel, WakeUpsEndAWaitAndComeAfterQueuedPaths) {
  test_runtime();
  PathChannel ch(1);
  std::thread waker([&] {
    std::this_thread::sleep_for(30ms);
    ch.wake();
  });
  auto woken = receive(ch);
  waker.join();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->path.empty());

  // This one path fills the channel, so a send of "b" would block the test thread here; offer()
  // must not.
  ASSERT_TRUE(ch.send("a", InboxChange::Written));
  ch.wake();
  ASSERT_TRUE(ch.offer("b", InboxChange::Retry));  // past the bound of 1, without waiting
  EXPECT_EQ(ch.size(), 2u);
  auto a = ch.try_receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "a");
  EXPECT_EQ(a->change, InboxChange::Written);
  auto b = receive(ch);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "b");
  EXPECT_EQ(b->change, InboxChange::Retry);
  EXPECT_FALSE(ch.try_receive());  // the wake-up is left for receive()
  auto w = receive(ch);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->path.empty());
  ch.close();
  EXPECT_FALSE(ch.offer("c", InboxChange::Changed));
  EXPECT_FALSE(receive(ch));
}

}  // namespace
}  // namespace tavrin
