#include "ingest/settle_book.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = SettleBook::Clock;
using C = InboxChange;

// A book over a pretend folder whose files the test edits, on a pretend clock.
class SettleBookTest : public ::testing::Test {
 protected:
  SettleBookTest()
      : book_(timing(), [this](const std::string& p) {
          auto it = files_.find(p);
          return it == files_.end() ? FileStamp{} : it->second;
        }) {}

  static SettleBook::Timing timing() {
    SettleBook::Timing t;
    t.settle = 500ms;
    t.writer_grace = 60s;
    t.guess_grace = 5s;
    t.first_retry = 2s;
    t.max_retry = 8s;
    return t;
  }

  // Writes `size` bytes to `path` at time `at` (a new inode when it did not exist).
  void write(const std::string& path, uint64_t size) {
    FileStamp& s = files_[path];
    if (!s.exists()) {
      s.kind = FileStamp::Kind::Regular;
      s.inode = ++inodes_;
    }
    s.size = size;
    s.mtime_ns = (now_ - Clock::time_point{}).count();
  }
  void remove(const std::string& path) { files_.erase(path); }
  void note(const std::string& path, C change) { book_.note(path, change, now_); }
  void advance(Clock::duration d) { now_ += d; }
  std::optional<std::string> ready() { return book_.next_ready(now_); }
  void returned(const std::string& path, HandOverEnd end) { book_.returned(path, end, now_); }

  // Advances the clock until `path` is handed over; the time that took, or nullopt within `limit`.
  std::optional<Clock::duration> time_until_ready(const std::string& path,
                                                  Clock::duration limit = 10min) {
    Clock::time_point start = now_;
    while (now_ - start <= limit) {
      if (auto p = ready()) {
        EXPECT_EQ(*p, path);
        return now_ - start;
      }
      advance(10ms);
    }
    return std::nullopt;
  }

  // A file moved into the inbox whole, handed over once it settled.
  void hand_over(const std::string& path, uint64_t size = 10) {
    write(path, size);
    note(path, C::Changed);
    EXPECT_EQ(time_until_ready(path), 500ms) << path;
  }

  std::map<std::string, FileStamp> files_;
  uint64_t inodes_ = 0;
  Clock::time_point now_ = Clock::time_point{} + 1h;
  SettleBook book_;
};

TEST_F(SettleBookTest, AFileIsReadyOnceUnchangedForTheSettlingTime) {
  write("a.png", 100);
  note("a.png", C::Changed);  // moved in whole
  advance(490ms);
  EXPECT_FALSE(ready());
  advance(10ms);
  EXPECT_EQ(ready(), "a.png");
}

// The settling time counts from the last change, for every path, and the waits of different
// paths run side by side.
TEST_F(SettleBookTest, EachChangeRestartsThatPathsWaitOnly) {
  std::vector<std::pair<Clock::duration, std::string>> handed;
  const Clock::time_point start = now_;
  for (Clock::duration t = 0ms; t <= 3s; t += 100ms, advance(100ms)) {
    if (t == 0ms) {
      write("b.png", 10);
      note("b.png", C::Changed);
    }
    if (t % 400ms == 0ms && t <= 2000ms) {  // a keeps changing every 400 ms until 2 s
      write("a.png", 10 + t.count());
      note("a.png", C::Changed);
    }
    while (auto p = ready()) {
      handed.emplace_back(now_ - start, *p);
      returned(*p, HandOverEnd::PassedOver);
    }
  }
  EXPECT_EQ(handed, (std::vector<std::pair<Clock::duration, std::string>>{{500ms, "b.png"},
                                                                          {2500ms, "a.png"}}));
}

// A change the watcher was not told about is found when the file is looked at again.
TEST_F(SettleBookTest, AChangeWithoutANotificationRestartsTheWait) {
  write("a.png", 10);
  note("a.png", C::Changed);
  advance(300ms);
  write("a.png", 20);  // no notification
  advance(200ms);
  EXPECT_FALSE(ready());
  EXPECT_EQ(time_until_ready("a.png"), 500ms);
}

// A writer that pauses for longer than the settling time keeps its file until it closes it.
TEST_F(SettleBookTest, AnOpenWriterHoldsTheFileUntilItCloses) {
  write("slow.png", 0);
  note("slow.png", C::Created);
  for (int piece = 1; piece <= 20; ++piece) {
    advance(900ms);
    EXPECT_FALSE(ready()) << "taken after piece " << piece - 1;
    write("slow.png", piece * 24'000);
    note("slow.png", C::Written);
  }
  advance(900ms);
  EXPECT_FALSE(ready());
  note("slow.png", C::Closed);
  EXPECT_EQ(ready(), "slow.png");
  EXPECT_EQ(files_["slow.png"].size, 480'000u);
}

TEST_F(SettleBookTest, AWriterThatNeverClosesHoldsTheFileForTheGraceOnly) {
  write("held.png", 10);
  note("held.png", C::Written);
  EXPECT_EQ(time_until_ready("held.png"), 60s);
}

TEST_F(SettleBookTest, AFileGoneBeforeItSettledIsForgotten) {
  write("brief.png", 10);
  note("brief.png", C::Created);
  remove("brief.png");
  note("brief.png", C::Removed);
  EXPECT_EQ(book_.size(), 0u);
  EXPECT_FALSE(time_until_ready("brief.png", 5s));
}

// Once its file has left the inbox a path is forgotten: a new file under the name is taken too.
TEST_F(SettleBookTest, ANameIsForgottenOnceItsFileHasBeenTaken) {
  hand_over("x.png");
  remove("x.png");  // moved into the library
  returned("x.png", HandOverEnd::Taken);
  EXPECT_EQ(book_.size(), 0u);
  write("x.png", 99);
  note("x.png", C::Changed);
  EXPECT_EQ(time_until_ready("x.png"), 500ms);
}

// A passed-over file rests: notifications that show no change of it are ignored, a real change
// makes it settle anew.
TEST_F(SettleBookTest, APassedOverFileRestsUntilItChanges) {
  hand_over("empty.png", 0);
  returned("empty.png", HandOverEnd::PassedOver);
  note("empty.png", C::Changed);  // an attribute change
  note("empty.png", C::Closed);
  EXPECT_FALSE(time_until_ready("empty.png", 10min));
  write("empty.png", 50);
  note("empty.png", C::Written);
  note("empty.png", C::Closed);
  EXPECT_EQ(time_until_ready("empty.png"), 500ms);
}

// A failed file is tried again, unchanged and without any notification, after a back-off that
// doubles up to its limit; its own put-back notification does not start it early.
TEST_F(SettleBookTest, AFailedFileIsRetriedWithBackOff) {
  hand_over("full.png");
  std::vector<Clock::duration> waits;
  for (int attempt = 0; attempt < 4; ++attempt) {
    returned("full.png", HandOverEnd::Failed);
    note("full.png", C::Changed);  // the put-back's rename into the inbox
    auto wait = time_until_ready("full.png");
    ASSERT_TRUE(wait);
    waits.push_back(*wait);
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{2s, 4s, 8s, 8s}));
  remove("full.png");  // space was freed: taken in
  returned("full.png", HandOverEnd::Taken);
  EXPECT_EQ(book_.size(), 0u);
  EXPECT_FALSE(time_until_ready("full.png", 1min));
}

TEST_F(SettleBookTest, ARetryFromTheScanWaitsForTheFirstBackOff) {
  write("scan.png", 10);
  note("scan.png", C::Retry);
  EXPECT_EQ(time_until_ready("scan.png"), 2s);
}

// A file the start-up scan found freshly changed is held for the guess grace as if a writer had it
// open, until a notification other than a write says otherwise; a write seen after the scan makes
// it a known writer, held for the whole writer grace; one the watcher already knows keeps its
// state.
TEST_F(SettleBookTest, TheScansGuessOfAnOpenWriterGivesWayToNotifications) {
  struct Case {
    const char* what;
    std::vector<C> before;  // booked before the scan's Listed
    std::vector<C> after;   // booked after it, each 100 ms later
    Clock::duration wait;   // from the last note until handed over
  };
  const Case cases[] = {
      {"listed, nothing follows", {}, {}, 5s},
      {"listed, then written and closed", {}, {C::Written, C::Closed}, 400ms},
      {"listed, then renamed into the folder", {}, {C::Changed}, 400ms},
      {"closed before the scan looked", {C::Created, C::Written, C::Closed}, {}, 500ms},
      {"renamed in before the scan looked", {C::Changed}, {}, 500ms},
      {"listed, then written again", {}, {C::Written}, 60s},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(c.what) + ".png";
    write(path, 10);
    for (C change : c.before) note(path, change);
    note(path, C::Listed);
    for (C change : c.after) {
      advance(100ms);
      note(path, change);
    }
    EXPECT_EQ(time_until_ready(path), c.wait) << c.what;
    returned(path, HandOverEnd::PassedOver);
  }
}

// A file rewritten (or replaced) while it was being processed settles again afterwards.
TEST_F(SettleBookTest, AFileChangedDuringProcessingSettlesAgain) {
  hand_over("busy.png");
  write("busy.png", 20);
  note("busy.png", C::Written);
  returned("busy.png", HandOverEnd::PassedOver);
  note("busy.png", C::Closed);
  EXPECT_EQ(time_until_ready("busy.png"), 500ms);
}

TEST_F(SettleBookTest, APathAnotherTaskHasIsLookedAtAgainLater) {
  hand_over("both.png");
  returned("both.png", HandOverEnd::Busy);
  EXPECT_EQ(time_until_ready("both.png"), 500ms);
}

TEST_F(SettleBookTest, StoppingForgetsRestingPathsAndEndsTheWriterGrace) {
  hand_over("rest.png");
  returned("rest.png", HandOverEnd::Failed);
  write("open.png", 10);
  note("open.png", C::Written);
  book_.stop();
  EXPECT_EQ(book_.size(), 1u);
  EXPECT_EQ(time_until_ready("open.png"), 500ms);
  returned("open.png", HandOverEnd::Failed);
  EXPECT_TRUE(book_.nothing_scheduled());
}

}  // namespace
}  // namespace tavrin
