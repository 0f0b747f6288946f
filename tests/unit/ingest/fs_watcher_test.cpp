/*
 * Runs the folder watcher against real files and records what it reports. The callback passed to
 * watch stores kind and file name under a lock, since it may run on another thread, and the tests
 * poll the record until the awaited event turns up. Recorded events are kept for the whole test,
 * so one that arrives early is still found by a later check.
 */
#include "ingest/fs_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "support.hpp"

namespace tavrin {
namespace {

// Must outlive the watcher, as the callback keeps a pointer to it; the tests declare it first, so
// it is destroyed after the watcher.
class Recorder {
 public:
  FsCallback callback() {
    return [this](Result<FsEvent> e) {
      std::lock_guard lk(mu_);
      if (!e) {
        errors_++;
        return;
      }
      // An event with several paths becomes one entry for each path.
      for (const auto& p : e->paths) events_.emplace_back(e->kind, p.filename().string());
    };
  }
  bool saw(FsEventKind kind, const std::string& name) {
    std::lock_guard lk(mu_);
    for (const auto& [k, n] : events_)
      if (k == kind && n == name) return true;
    return false;
  }
  bool saw_any(const std::string& name) {
    std::lock_guard lk(mu_);
    for (const auto& [k, n] : events_)
      if (n == name) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<FsEventKind, std::string>> events_;
  int errors_ = 0;
};

TEST(FsWatcher, ReportsCreationsAndEveryKindOfModification) {
  TempDir dir;
  fs::path watched = dir.path() / "inbox";
  fs::create_directory(watched);
  Recorder rec;
  auto w = FsWatcher::watch(watched, rec.callback());
  ASSERT_TRUE(w) << w.error().message;

  test::write_text(watched / "new.png", "x");
  // One write of a new file shows up as three kinds of event: created, written, and closed by the
  // writer.
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Create, "new.png"); }));
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Write, "new.png"); }));
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Close, "new.png"); }));

  test::write_text(dir.path() / "outside.png", "x");
  test::write_text(dir.path() / "touched.png", "x");
  // Written outside, the files reach the watched folder by rename alone, which shows up as Modify.
  fs::rename(dir.path() / "touched.png", watched / "touched.png");
  fs::rename(dir.path() / "outside.png", watched / "moved.png");
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Modify, "moved.png"); }));
  ASSERT_EQ(::chmod((watched / "touched.png").c_str(), 0600), 0);
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Modify, "touched.png"); }));
  EXPECT_FALSE(rec.saw(FsEventKind::Close, "touched.png"));  // no writer had it open here

  fs::remove(watched / "new.png");
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Remove, "new.png"); }));
  // Leaving by rename counts as Remove, just like deletion.
  fs::rename(watched / "moved.png", dir.path() / "out.png");
  EXPECT_TRUE(test::eventually([&] { return rec.saw(FsEventKind::Remove, "moved.png"); }));
}

TEST(FsWatcher, DoesNotLookIntoSubFolders) {
  TempDir dir;
  Recorder rec;
  auto w = FsWatcher::watch(dir.path(), rec.callback());
  ASSERT_TRUE(w);
  fs::create_directory(dir.path() / "sub");
  test::write_text(dir.path() / "sub" / "deep.png", "x");
  test::write_text(dir.path() / "marker.png", "x");
  // The marker is written last, so once it is seen, an event for deep.png would have arrived too;
  // without this wait its absence would prove nothing.
  ASSERT_TRUE(test::eventually([&] { return rec.saw_any("marker.png"); }));
  EXPECT_TRUE(rec.saw(FsEventKind::Create, "sub"));  // the folder itself is a direct entry
  EXPECT_FALSE(rec.saw_any("deep.png"));
}

TEST(FsWatcher, AFolderThatCannotBeWatchedIsAnError) {
  TempDir dir;
  Recorder rec;
  auto missing = FsWatcher::watch(dir.path() / "missing", rec.callback());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  test::write_text(dir.path() / "file", "x");
  // The path exists but is no folder, which is refused as well.
  EXPECT_FALSE(FsWatcher::watch(dir.path() / "file", rec.callback()));
}

}  // namespace
}  // namespace tavrin
