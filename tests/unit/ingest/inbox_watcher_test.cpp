#include "ingest/inbox_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "support.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::write_text;

class InboxWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_state(root());
    runner_ = std::make_shared<test::ScriptedMediaRunner>();
    runner_->answer = [this](const MediaJob& job) -> Result<MediaOutcome> {
      std::lock_guard lk(mu_);
      started_.emplace_back(job.source.filename().string(), Clock::now());
      return MediaOutcome{};
    };
    set_default_media_runner(runner_);
  }
  void TearDown() override {
    watcher_.reset();
    // Let the tasks finish what they hold before the next test.
    EXPECT_TRUE(eventually([&] { return state_->processing_count.load() == 0; }));
    std::this_thread::sleep_for(20ms);
    set_default_media_runner(nullptr);
  }

  fs::path root() const { return dir_.path(); }
  fs::path inbox() const { return root() / "inbox"; }
  void start() {
    auto w = InboxWatcher::start(inbox(), root().string(), state_);
    ASSERT_TRUE(w) << w.error().message;
    watcher_ = *w;
  }
  // Starts the watcher and waits until its start-up scan has run (it lists the inbox once, then
  // processes), so that files dropped afterwards reach the event task only.
  void start_after_scan() {
    write_existing("scanned.png");
    start();
    ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
    std::lock_guard lk(mu_);
    started_.clear();
    base_ = 1;
  }
  // A file that was in the inbox well before the watcher started (a file changed within the
  // settling time may still be open to its writer, and the scan leaves it to the event task).
  void write_existing(const std::string& name) {
    write_text(inbox() / name, "x");
    fs::last_write_time(inbox() / name, fs::file_time_type::clock::now() - 10s);
  }
  // From now on, notes the size of each file as the media step receives it (in sizes_).
  void record_sizes() {
    auto record = runner_->answer;
    runner_->answer = [this, record](const MediaJob& job) -> Result<MediaOutcome> {
      {
        std::lock_guard lk(mu_);
        sizes_.push_back(fs::file_size(job.source));
      }
      return record(job);
    };
  }
  std::vector<std::string> processed() {
    std::lock_guard lk(mu_);
    std::vector<std::string> names;
    for (const auto& [n, t] : started_) names.push_back(n);
    return names;
  }
  Clock::time_point started_at(size_t i) {
    std::lock_guard lk(mu_);
    return started_.at(i).second;
  }
  size_t catalogued() { return test::read_catalog(state_).assets.size() - base_; }
  // The original names of the records added since start_after_scan(), in catalog order.
  std::vector<std::string> recorded_names() {
    auto assets = test::read_catalog(state_).assets;
    std::vector<std::string> names;
    for (size_t i = base_; i < assets.size(); ++i) names.push_back(assets[i].original_name);
    return names;
  }
  std::shared_ptr<CatalogStore> store() {
    auto op = [](std::shared_ptr<AppState> state) -> Task<std::shared_ptr<CatalogStore>> {
      auto lock_op = state->catalog.read();
      auto lock = co_await std::move(lock_op);
      co_return *lock;
    };
    return run_sync(op(state_));
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<test::ScriptedMediaRunner> runner_;
  std::shared_ptr<InboxWatcher> watcher_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> started_;
  size_t base_ = 0;
  std::vector<uint64_t> sizes_;
};

TEST_F(InboxWatcherTest, TheScanTakesWhatIsAlreadyThereInListingOrder) {
  for (const char* n : {"a.png", "b.svg", "c.pdf", "notes.txt", ".DS_Store"}) write_existing(n);
  fs::create_directory(inbox() / "sub");
  write_text(inbox() / "sub" / "inner.png", "x");
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(inbox()))
    if (e.path().extension() == ".png" || e.path().extension() == ".svg" ||
        e.path().extension() == ".pdf")
      listing.push_back(e.path().filename());
  start();
  ASSERT_TRUE(eventually([&] { return catalogued() == 3; }));
  EXPECT_EQ(processed(), listing);
  EXPECT_TRUE(fs::exists(inbox() / "sub" / "inner.png"));
  EXPECT_TRUE(fs::exists(inbox() / "notes.txt"));
  EXPECT_TRUE(fs::exists(inbox() / ".DS_Store"));
}

TEST_F(InboxWatcherTest, DroppedFilesAreHandledInOrderEachAfterItsOwnSettlingTime) {
  start_after_scan();
  std::vector<Clock::time_point> dropped;
  for (const char* n : {"one.png", "two.png", "three.png"}) {
    dropped.push_back(Clock::now());
    write_text(inbox() / n, "x");  // a creation and a modification each
  }
  ASSERT_TRUE(eventually([&] { return catalogued() == 3; }));
  EXPECT_EQ(processed(), (std::vector<std::string>{"one.png", "two.png", "three.png"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(started_at(i) - dropped[i], InboxWatcher::kSettle);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(processed().size(), 3u);  // each once, despite two notifications
}

// A burst of dropped files: each file is begun once the one before has its record queued, so the
// write that carries one record runs while the next files are worked on, and the records queued
// meanwhile share the next write; the catalog keeps the order of the drops.
TEST_F(InboxWatcherTest, ABurstSharesCatalogWritesAndKeepsItsOrder) {
  start_after_scan();
  const std::vector<std::string> names{"one.png", "two.png", "three.png", "four.png"};
  std::shared_ptr<CatalogStore> catalog = store();
  const uint64_t writes_before = catalog->writes();
  // The first write is held until the three other records are queued behind it.
  std::atomic<bool> first_seen{false};
  std::atomic<bool> others_queued{false};
  uint64_t observer = catalog->observe([&](const CatalogEvent&) {
    if (first_seen.exchange(true)) return;
    others_queued = eventually([&] { return catalog->pending() == names.size() - 1; }, 5s);
  });
  // The first file falls due a moment before the others, as it may when the machine is busy:
  // they are still begun while its write runs, not after it.
  for (const auto& n : names) {
    write_text(inbox() / n, "x");
    if (n == names.front()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(eventually([&] { return catalogued() == names.size(); }, 15s));
  catalog->unobserve(observer);
  EXPECT_TRUE(others_queued.load());
  EXPECT_EQ(catalog->writes() - writes_before, 2u);
  EXPECT_EQ(recorded_names(), names);
  EXPECT_EQ(processed(), names);
}

// A write that fails fails every file it carried: each goes back to the inbox and is taken in
// when it is tried again.
TEST_F(InboxWatcherTest, FilesWhoseSharedWriteFailedAreAllTriedAgain) {
  start_after_scan();
  // The catalog's temporary file cannot be created where a folder stands.
  fs::create_directories(root() / "catalog.tmp");
  const std::vector<std::string> names{"a.png", "b.png", "c.png"};
  for (const auto& n : names) write_text(inbox() / n, "x");
  ASSERT_TRUE(eventually([&] { return processed().size() >= names.size(); }));
  ASSERT_TRUE(eventually([&] {
    return state_->processing_count.load() == 0 && fs::exists(inbox() / "a.png") &&
           fs::exists(inbox() / "b.png") && fs::exists(inbox() / "c.png");
  }));
  EXPECT_EQ(catalogued(), 0u);
  // Only the file the scan took in is in the library.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "assets"), fs::directory_iterator{}), 1);
  fs::remove(root() / "catalog.tmp");
  ASSERT_TRUE(eventually([&] { return catalogued() == names.size(); }, 20s));
  for (const auto& n : names) EXPECT_FALSE(fs::exists(inbox() / n)) << n;
}

// A file still being written (a slow copy) is taken in only once it is whole.
TEST_F(InboxWatcherTest, AFileWrittenInTwoPiecesIsTakenInWhole) {
  start_after_scan();
  std::atomic<std::uintmax_t> seen_size{0};
  auto record = runner_->answer;
  runner_->answer = [&, record](const MediaJob& job) -> Result<MediaOutcome> {
    seen_size = fs::file_size(job.source);
    return record(job);
  };
  const std::string first(1000, 'a'), second(500, 'b');
  auto began = Clock::now();
  {
    std::ofstream f(inbox() / "slow.png", std::ios::binary);
    f << first << std::flush;
    std::this_thread::sleep_for(200ms);
    f << second << std::flush;
  }
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
  EXPECT_EQ(seen_size.load(), first.size() + second.size())
      << "pieces " << gap.count() << " ms apart";
  auto all = test::read_catalog(state_).assets;
  EXPECT_EQ(all.back().file_size, first.size() + second.size());
  EXPECT_EQ(read_file(root() / "assets" / all.back().file_name).value_or(""), first + second);
  EXPECT_EQ(processed(), std::vector<std::string>{"slow.png"});
}

TEST_F(InboxWatcherTest, AFileGoneBeforeItSettledIsSkippedAndNotRemembered) {
  start_after_scan();
  write_text(inbox() / "brief.png", "x");
  fs::remove(inbox() / "brief.png");
  write_text(inbox() / "marker.png", "x");
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
  EXPECT_EQ(processed(), std::vector<std::string>{"marker.png"});
  write_text(inbox() / "brief.png", "x");  // a new file under the same name is taken
  ASSERT_TRUE(eventually([&] { return catalogued() == 2; }));
  EXPECT_EQ(processed().back(), "brief.png");
}

// Once a file has left the inbox its name is forgotten: a new file under it is taken in too.
TEST_F(InboxWatcherTest, ASecondFileUnderATakenNameIsTakenToo) {
  start_after_scan();
  write_text(inbox() / "same.png", "x");
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
  write_text(inbox() / "same.png", "again");
  ASSERT_TRUE(eventually([&] { return catalogued() == 2; }));
  EXPECT_FALSE(fs::exists(inbox() / "same.png"));
  EXPECT_EQ(processed(), (std::vector<std::string>{"same.png", "same.png"}));
}

// A file whose processing failed is tried again without any new notification; a file that was
// passed over is not.
TEST_F(InboxWatcherTest, AFailedFileIsTriedAgainOnItsOwn) {
  std::atomic<int> attempts{0};
  auto record = runner_->answer;
  runner_->answer = [&, record](const MediaJob& job) -> Result<MediaOutcome> {
    if (job.source.filename() == "flaky.png" && attempts++ == 0)
      return fail(ErrorKind::Unavailable, "media worker crashed (signal 11)");
    return record(job);
  };
  start_after_scan();
  write_text(inbox() / "empty.png", "");
  write_text(inbox() / "flaky.png", "x");
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }, 20s));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_FALSE(fs::exists(inbox() / "flaky.png"));
  EXPECT_TRUE(fs::exists(inbox() / "empty.png"));
}

// A copy that pauses for longer than the settling time, with its file open, is taken in whole
// once it is closed.
TEST_F(InboxWatcherTest, AnOpenFileIsTakenOnlyOnceItsWriterClosesIt) {
  start_after_scan();
  record_sizes();
  {
    std::ofstream slow(inbox() / "slow.png", std::ios::binary);
    for (int piece = 0; piece < 3; ++piece) {
      slow << std::string(1000, 'x') << std::flush;
      std::this_thread::sleep_for(InboxWatcher::kSettle + 300ms);
      std::lock_guard lk(mu_);
      ASSERT_TRUE(sizes_.empty()) << "taken after piece " << piece;
    }
  }
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(sizes_, std::vector<uint64_t>{3000});
}

TEST_F(InboxWatcherTest, DroppingTheWatcherStillHandlesWhatWasQueued) {
  start_after_scan();
  write_text(inbox() / "queued.png", "x");
  std::this_thread::sleep_for(50ms);  // let the notification reach the queue
  watcher_.reset();
  write_text(inbox() / "after.png", "x");
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(processed(), std::vector<std::string>{"queued.png"});
  EXPECT_TRUE(fs::exists(inbox() / "after.png"));
}

// A file touched while the start-up scan runs is seen by both tasks; it is taken in once.
TEST_F(InboxWatcherTest, TheScanAndTheEventsNeverTakeTheSameFileTwice) {
  test::LogCapture log("tavrin_desktop::processor");
  std::vector<std::string> listing;
  for (const char* n : {"a.png", "b.png", "c.png"}) write_existing(n);
  for (const auto& e : fs::directory_iterator(inbox())) listing.push_back(e.path().filename());
  std::latch first_started(1), go_on(1);
  auto record = runner_->answer;
  runner_->answer = [&, record](const MediaJob& job) -> Result<MediaOutcome> {
    if (job.source.filename() == listing[0]) {
      first_started.count_down();
      go_on.wait();
    }
    return record(job);
  };
  start();
  first_started.wait();  // the scan holds the first file
  // Both touched files reach the event task: the first is the scan's, the last is listed but
  // not yet reached by the scan.
  write_text(inbox() / listing[0], "touched");
  write_text(inbox() / listing[2], "touched");
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));  // the last, by the event task
  std::this_thread::sleep_for(600ms);  // the event task has passed over the first by now
  go_on.count_down();
  ASSERT_TRUE(eventually([&] { return catalogued() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(processed().size(), 3u);
  EXPECT_EQ(log.count("Failed to process"), 0u);
}

// A file still being written when the watcher starts is not taken half-written by the scan.
TEST_F(InboxWatcherTest, TheScanLeavesAFileBeingWrittenToTheEventTask) {
  record_sizes();
  {
    std::ofstream copy(inbox() / "copying.png", std::ios::binary);
    copy << std::string(1000, 'x') << std::flush;
    start();
    std::this_thread::sleep_for(InboxWatcher::kSettle + 300ms);
    copy << std::string(1000, 'y') << std::flush;
  }
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(sizes_, std::vector<uint64_t>{2000});
}

TEST_F(InboxWatcherTest, AMissingInboxIsAnError) {
  fs::remove_all(inbox());
  auto w = InboxWatcher::start(inbox(), root().string(), state_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// What the watcher cannot take in stays listed with its reason and is logged once, however often
// it is looked at again; a failure waits for its retry and says why.
TEST_F(InboxWatcherTest, FilesLeftInTheInboxAreListedWithTheirReasonAndLoggedOnce) {
  test::LogCapture log("tavrin_desktop::watcher");
  std::atomic<int> attempts{0};
  auto record = runner_->answer;
  runner_->answer = [&, record](const MediaJob& job) -> Result<MediaOutcome> {
    if (job.source.filename() == "full.png" && attempts++ < 2)
      return fail(ErrorKind::Io, "No space left on device");
    return record(job);
  };
  write_existing("notes.xyz");
  write_existing("full.png");
  start();
  ASSERT_TRUE(eventually([&] { return attempts.load() == 1; }));
  const uint64_t generation = watcher_->inbox_generation();
  write_text(inbox() / "empty.png", "");
  ASSERT_TRUE(eventually(
      [&] { return watcher_->list_inbox().size() == 3 && log.count("empty.png") == 1; }));
  EXPECT_GT(watcher_->inbox_generation(), generation);
  using State = InboxFile::State;
  const std::vector<InboxFile> want = {
      {"empty.png", 0, State::Refused, "The file is empty"},
      {"full.png", 1, State::Waiting,
       "Could not be taken in (No space left on device); it will be tried again"},
      {"notes.xyz", 1, State::Refused, "Not a type Tavrin takes in (.xyz)"},
  };
  EXPECT_EQ(watcher_->list_inbox(), want);
  fs::permissions(inbox() / "notes.xyz", fs::perms::owner_all);     // a change of nothing but mode
  ASSERT_TRUE(eventually([&] { return catalogued() == 1; }, 20s));  // third attempt succeeds
  EXPECT_EQ(attempts.load(), 3);
  std::this_thread::sleep_for(InboxWatcher::kSettle * 2);
  std::vector<std::string> lines = log.lines();
  std::sort(lines.begin(), lines.end());  // the scan takes the files in listing order
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "info Left empty.png in the inbox: The file is empty",
                       "info Left full.png in the inbox: Could not take it in; it will be tried "
                       "again after a pause",
                       "info Left notes.xyz in the inbox: Not a type Tavrin takes in (.xyz)",
                   }));
  EXPECT_EQ(watcher_->list_inbox().size(), 2u);  // full.png taken in
}

}  // namespace
}  // namespace tavrin
