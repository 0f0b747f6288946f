#include "library/catalog_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/uuid.hpp"

namespace tavrin {
namespace {

Asset make_asset(std::string id) {
  Asset a;
  a.id = std::move(id);
  a.type = AssetType::Image;
  a.mime_type = "image/png";
  a.file_name = a.id + ".png";
  a.original_name = "photo.png";
  a.page_title = "photo.png";
  a.saved_at = "2026-01-01T00:00:00+00:00";
  return a;
}

class CatalogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavrin-cat-" + uuid_v4());
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::chmod(root_.c_str(), 0755);
    fs::remove_all(root_);
  }
  std::string file() { return *read_file(root_ / "catalog.json"); }

  Runtime runtime_{2, 4};
  fs::path root_;
};

TEST_F(CatalogStoreTest, CreatesDefaultCatalogAndKeepsExistingOne) {
  CatalogStore store(root_);
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"assets\": []\n}\n");
  EXPECT_FALSE(store.set_aside_file());
  EXPECT_FALSE(fs::exists(root_ / "catalog.tmp"));
  ASSERT_TRUE(write_file(root_ / "catalog.json", "{\"version\":2,\"assets\":[]}"));
  CatalogStore again(root_);
  EXPECT_EQ(file(), "{\"version\":2,\"assets\":[]}");
  EXPECT_EQ(run_sync(again.read()).version, 2u);
}

TEST_F(CatalogStoreTest, UnknownIdsLeaveTheFileByteIdentical) {
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("a"))));
  std::string before = file();
  auto upd = run_sync(store.update_asset("nope", [](Asset& a) { a.category = "x"; }));
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(upd.error().message, "Asset not found: nope");
  auto rem = run_sync(store.remove_asset("nope"));
  ASSERT_FALSE(rem);
  EXPECT_EQ(rem.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(rem.error().message, "Asset not found: nope");
  EXPECT_EQ(file(), before);
}

TEST_F(CatalogStoreTest, UpdateAndRemoveKeepOrder) {
  CatalogStore store(root_);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(run_sync(store.add_asset(make_asset(id))));
  auto upd = run_sync(store.update_asset("b", [](Asset& a) { a.category = "photo"; }));
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->category, "photo");
  auto removed = run_sync(store.remove_asset("b"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->category, "photo");
  auto c = run_sync(store.read());
  ASSERT_EQ(c.assets.size(), 2u);
  EXPECT_EQ(c.assets[0].id, "a");
  EXPECT_EQ(c.assets[1].id, "c");
}

TEST_F(CatalogStoreTest, UnwritableRootReturnsErrorAndKeepsFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  CatalogStore store(root_);
  std::string before = file();
  ::chmod(root_.c_str(), 0555);
  auto r = run_sync(store.add_asset(make_asset("a")));
  EXPECT_FALSE(r);
  ::chmod(root_.c_str(), 0755);
  EXPECT_EQ(file(), before);
}

TEST_F(CatalogStoreTest, WriteFailureReturnsErrorAndKeepsFile) {
  // Works as root too: a directory where catalog.tmp must go makes the write fail.
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("a"))));
  std::string before = file();
  fs::create_directories(root_ / "catalog.tmp");
  auto error_of = [](const auto& r) { return r ? std::optional<Error>() : r.error(); };
  const std::pair<const char*, std::optional<Error>> cases[] = {
      {"add", error_of(run_sync(store.add_asset(make_asset("b"))))},
      {"update", error_of(run_sync(store.update_asset("a", [](Asset& x) { x.category = "y"; })))},
      {"remove", error_of(run_sync(store.remove_asset("a")))},
  };
  for (const auto& [change, error] : cases) {
    ASSERT_TRUE(error) << change;
    EXPECT_EQ(error->kind, ErrorKind::Io) << change;  // not NotFound: the asset is there
  }
  EXPECT_EQ(file(), before);
}

// The contents of the catalog.corrupt-* files in `dir`.
std::multiset<std::string> set_aside_in(const fs::path& dir) {
  std::multiset<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("catalog.corrupt-"))
      out.insert(read_file(e.path()).value_or("<unreadable>"));
  return out;
}

constexpr std::string_view kDefaultCatalog = "{\n  \"version\": 1,\n  \"assets\": []\n}\n";

TEST_F(CatalogStoreTest, CorruptCatalogIsSetAsideNotOverwritten) {
  // Found when the store is created: set aside at once, and the library starts afresh.
  const std::string junk = "{\"version\": 1, \"assets\": [ {\"id\": 5} ]}\n";
  ASSERT_TRUE(write_file(root_ / "catalog.json", junk));
  CatalogStore store(root_);
  EXPECT_EQ(set_aside_in(root_), std::multiset<std::string>{junk});
  EXPECT_EQ(file(), kDefaultCatalog);
  ASSERT_TRUE(store.set_aside_file());
  EXPECT_EQ(read_file(*store.set_aside_file()).value_or(""), junk);
  // Broken while the program runs: read as the default catalog, set aside by the first change.
  const std::string truncated = "{\"version\": 1, \"assets\": [";
  ASSERT_TRUE(write_file(root_ / "catalog.json", truncated));
  EXPECT_EQ(run_sync(store.read()).assets.size(), 0u);
  EXPECT_EQ(file(), truncated);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("a"))));
  EXPECT_EQ(set_aside_in(root_), (std::multiset<std::string>{junk, truncated}));
  EXPECT_EQ(run_sync(store.read()).assets.size(), 1u);
}

TEST_F(CatalogStoreTest, RootChangeReadsDefaultAndEnsureExistsCreates) {
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("a"))));
  fs::path other = root_ / "other";
  fs::create_directories(other);
  store.set_root(other);
  EXPECT_TRUE(run_sync(store.read()).assets.empty());
  ASSERT_TRUE(run_sync(store.ensure_exists()));
  EXPECT_EQ(*read_file(other / "catalog.json"), kDefaultCatalog);
  // A root whose catalog cannot be read: set aside by ensure_exists, a new one written.
  fs::path broken = root_ / "broken";
  fs::create_directories(broken);
  ASSERT_TRUE(write_file(broken / "catalog.json", "not json"));
  store.set_root(broken);
  ASSERT_TRUE(run_sync(store.ensure_exists()));
  EXPECT_EQ(set_aside_in(broken), std::multiset<std::string>{"not json"});
  EXPECT_EQ(*read_file(broken / "catalog.json"), kDefaultCatalog);
}

TEST_F(CatalogStoreTest, ConcurrentChangesNeverLoseEachOther) {
  CatalogStore store(root_);
  constexpr int kAdds = 60;
  // Pre-existing assets that concurrent updates and removals work on.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(run_sync(store.add_asset(make_asset("pre" + std::to_string(i)))));
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  auto add = [&](int i) -> Task<void> {
    auto op = store.add_asset(make_asset("new" + std::to_string(i)));
    auto r = co_await std::move(op);
    if (!r) failures++;
    done++;
  };
  auto update = [&](int i) -> Task<void> {
    auto op = store.update_asset("pre" + std::to_string(i),
                                 [i](Asset& a) { a.tags.push_back("t" + std::to_string(i)); });
    auto r = co_await std::move(op);
    if (!r) failures++;
    done++;
  };
  auto remove = [&](int i) -> Task<void> {
    auto op = store.remove_asset("pre" + std::to_string(i));
    auto r = co_await std::move(op);
    if (!r) failures++;
    done++;
  };
  int spawned = 0;
  for (int i = 0; i < kAdds; ++i) {
    spawn(add(i), "add"), ++spawned;
    if (i < 10) spawn(update(i), "update"), ++spawned;
    if (i >= 10 && i < 20) spawn(remove(i), "remove"), ++spawned;
  }
  while (done.load() < spawned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(failures.load(), 0);
  auto c = run_sync(store.read());
  std::set<std::string> ids;
  for (const auto& a : c.assets) {
    ids.insert(a.id);
    if (a.id.starts_with("pre")) {
      int i = std::stoi(a.id.substr(3));
      EXPECT_LT(i, 10) << "removed asset came back";
      EXPECT_EQ(a.tags, std::vector<std::string>{"t" + std::to_string(i)}) << "update lost";
    }
  }
  EXPECT_EQ(c.assets.size(), 10u + kAdds);
  for (int i = 0; i < kAdds; ++i) EXPECT_TRUE(ids.count("new" + std::to_string(i))) << "add lost";
}

// Changes queued one after another behind a write that an observer holds back, so that what the
// store batches is known exactly.
class HeldStore {
 public:
  explicit HeldStore(CatalogStore& store) : store_(store) {
    observer_ = store_.observe([this](const CatalogEvent& e) {
      {
        std::lock_guard lk(mu_);
        events_.push_back(e);
      }
      in_observer_ = true;
      while (hold_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ~HeldStore() { store_.unobserve(observer_); }
  // Starts a change as a task; `run` stores its outcome text ("ok" or the error message).
  void start(std::function<Task<std::string>()> change) {
    size_t slot;
    {
      std::lock_guard lk(mu_);
      slot = outcomes_.size();
      outcomes_.emplace_back();
    }
    size_t queued = store_.pending();
    spawn(run(this, std::move(change), slot), "change");
    if (slot == 0) {
      while (!in_observer_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      while (store_.pending() != queued + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Lets the held write finish and waits for every change started.
  std::vector<std::string> release_and_wait() {
    hold_ = false;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (finished_ == outcomes_.size()) return outcomes_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A coroutine's parameters live in its frame (a lambda's captures would not).
  static Task<void> run(HeldStore* self, std::function<Task<std::string>()> change, size_t slot) {
    auto op = change();
    std::string outcome = co_await std::move(op);
    std::lock_guard lk(self->mu_);
    self->outcomes_[slot] = std::move(outcome);
    ++self->finished_;
  }
  std::vector<CatalogEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  CatalogStore& store_;
  uint64_t observer_ = 0;
  std::mutex mu_;
  std::vector<std::string> outcomes_;
  size_t finished_ = 0;
  std::vector<CatalogEvent> events_;
  std::atomic<bool> hold_{true};
  std::atomic<bool> in_observer_{false};
};

template <class T>
std::string outcome_of(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

Task<std::string> do_add(CatalogStore* s, std::string id) {
  auto op = s->add_asset(make_asset(id));
  Status r = co_await std::move(op);
  co_return outcome_of(r);
}
Task<std::string> do_update(CatalogStore* s, std::string id, std::string tag) {
  auto op = s->update_asset(id, [tag](Asset& a) { a.tags.push_back(tag); });
  Result<Asset> r = co_await std::move(op);
  co_return outcome_of(r);
}
Task<std::string> do_remove(CatalogStore* s, std::string id,
                            std::function<Status(const Asset&)> hook) {
  auto op = s->remove_asset(id, std::move(hook));
  Result<Asset> r = co_await std::move(op);
  co_return outcome_of(r);
}
std::function<Task<std::string>()> add_change(CatalogStore& s, std::string id) {
  return [&s, id] { return do_add(&s, id); };
}
std::function<Task<std::string>()> update_change(CatalogStore& s, std::string id, std::string tag) {
  return [&s, id, tag] { return do_update(&s, id, tag); };
}
std::function<Task<std::string>()> remove_change(CatalogStore& s, std::string id,
                                                 std::function<Status(const Asset&)> hook = {}) {
  return [&s, id, hook] { return do_remove(&s, id, hook); };
}

std::vector<std::string> ids_of(const Catalog& c) {
  std::vector<std::string> ids;
  for (const auto& a : c.assets) ids.push_back(a.id);
  return ids;
}

TEST_F(CatalogStoreTest, ChangesQueuedDuringAWriteGoOutTogetherInArrivalOrder) {
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("keep"))));
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("gone"))));
  const uint64_t writes_before = store.writes();
  HeldStore held(store);
  held.start(update_change(store, "keep", "first"));  // its write is held
  held.start(add_change(store, "n1"));
  held.start(update_change(store, "n1", "later"));  // an asset added earlier in the same batch
  held.start(remove_change(store, "gone"));
  held.start(update_change(store, "gone", "x"));  // removed just before: not found
  held.start(remove_change(store, "nope"));
  held.start(add_change(store, "n2"));
  held.start(update_change(store, "keep", "second"));
  held.start(remove_change(store, "n2"));
  constexpr int kMore = 50;
  for (int i = 0; i < kMore; ++i) held.start(add_change(store, "m" + std::to_string(i)));
  std::vector<std::string> outcomes = held.release_and_wait();

  std::vector<std::string> expected = {
      "ok", "ok", "ok", "ok", "Asset not found: gone", "Asset not found: nope", "ok", "ok", "ok"};
  expected.resize(expected.size() + kMore, "ok");
  EXPECT_EQ(outcomes, expected);
  // 59 changes, two writes: the held one and one for everything queued behind it.
  EXPECT_EQ(store.writes(), writes_before + 2);

  Catalog disk = *parse_catalog(file());
  std::vector<std::string> order = {"keep", "n1"};
  for (int i = 0; i < kMore; ++i) order.push_back("m" + std::to_string(i));
  EXPECT_EQ(ids_of(disk), order);
  EXPECT_EQ(disk.assets[0].tags, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(disk.assets[1].tags, std::vector<std::string>{"later"});
  EXPECT_EQ(run_sync(store.read()), disk);

  // Observers learn of each write with the changes it carried, in order.
  std::vector<CatalogEvent> events = held.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].replaced);
  EXPECT_GT(events[1].version, events[0].version);
  EXPECT_EQ(events[1].version, store.version());
  std::vector<std::string> seen;
  for (const auto& c : events[1].changes) {
    const char* kind = c.kind == CatalogChange::Kind::Added     ? "+"
                       : c.kind == CatalogChange::Kind::Updated ? "~"
                                                                : "-";
    seen.push_back(kind + c.asset->id);
  }
  std::vector<std::string> want = {"+n1", "~n1", "-gone", "+n2", "~keep", "-n2"};
  for (int i = 0; i < kMore; ++i) want.push_back("+m" + std::to_string(i));
  EXPECT_EQ(seen, want);
  EXPECT_EQ(events[1].changes[4].asset->tags, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CatalogStoreTest, AFailedWriteFailsExactlyItsChangesAndMemoryStaysWithTheDisk) {
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("a"))));
  const uint64_t writes_before = store.writes();
  {
    HeldStore held(store);
    held.start(update_change(store, "a", "kept"));  // written, then held
    // The next write cannot create catalog.tmp.
    fs::create_directories(root_ / "catalog.tmp");
    held.start(add_change(store, "b"));
    held.start(update_change(store, "a", "lost"));
    held.start(remove_change(store, "nope"));
    held.start(add_change(store, "c"));
    std::vector<std::string> outcomes = held.release_and_wait();
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0], "ok");
    for (size_t i : {1u, 2u, 4u})
      EXPECT_TRUE(outcomes[i].starts_with("cannot write")) << outcomes[i];
    EXPECT_EQ(outcomes[3], "Asset not found: nope");  // not carried by the write
    EXPECT_EQ(held.events().size(), 1u);              // the failed write is not announced
  }
  EXPECT_EQ(store.writes(), writes_before + 1);
  Catalog disk = *parse_catalog(file());
  EXPECT_EQ(ids_of(disk), std::vector<std::string>{"a"});
  EXPECT_EQ(disk.assets[0].tags, std::vector<std::string>{"kept"});
  EXPECT_EQ(run_sync(store.read()), disk);

  fs::remove(root_ / "catalog.tmp");
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("d"))));
  EXPECT_EQ(ids_of(*parse_catalog(file())), (std::vector<std::string>{"a", "d"}));
}

// A removal's hook runs before the write of the batch that carries it, with the record still on
// disk; a hook that fails keeps its own removal out of the write and nothing else.
TEST_F(CatalogStoreTest, RemovalHookRunsBeforeItsBatchIsWrittenAndCanRefuse) {
  CatalogStore store(root_);
  for (const char* id : {"a", "b"}) ASSERT_TRUE(run_sync(store.add_asset(make_asset(id))));
  const uint64_t writes_before = store.writes();
  std::mutex mu;
  std::vector<std::string> seen;   // the asset each hook was given
  std::optional<Catalog> at_hook;  // the file when the accepting hook ran
  auto refuse = [&](const Asset& a) -> Status {
    std::lock_guard lk(mu);
    seen.push_back(a.file_name);
    return fail(ErrorKind::Io, "no note");
  };
  auto accept = [&](const Asset& a) -> Status {
    std::lock_guard lk(mu);
    seen.push_back(a.file_name);
    at_hook = parse_catalog(file()).value_or(Catalog{});
    return {};
  };
  std::vector<std::string> outcomes;
  {
    HeldStore held(store);
    held.start(update_change(store, "a", "held"));
    held.start(remove_change(store, "b", refuse));
    held.start(add_change(store, "c"));
    held.start(remove_change(store, "a", accept));
    held.start(remove_change(store, "nope", accept));  // an unknown id never reaches its hook
    outcomes = held.release_and_wait();
  }
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"ok", "no note", "ok", "ok", "Asset not found: nope"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"b.png", "a.png"}));
  ASSERT_TRUE(at_hook);
  EXPECT_EQ(ids_of(*at_hook), (std::vector<std::string>{"a", "b"}));  // before the batch's write
  EXPECT_EQ(at_hook->assets[0].tags, std::vector<std::string>{"held"});
  EXPECT_EQ(store.writes(), writes_before + 2);
  EXPECT_EQ(ids_of(*parse_catalog(file())), (std::vector<std::string>{"b", "c"}));
}

TEST_F(CatalogStoreTest, ACatalogReplacedFromOutsideIsReadAgain) {
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("a"))));
  EXPECT_EQ(ids_of(run_sync(store.read())), std::vector<std::string>{"a"});
  std::vector<CatalogEvent> events;
  std::mutex mu;
  store.observe([&](const CatalogEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  });
  const uint64_t before = store.version();

  // Another program writes its own file and renames it into place.
  Catalog other;
  other.assets = {make_asset("x"), make_asset("y")};
  ASSERT_TRUE(write_file(root_ / "elsewhere.json", serialize_catalog(other)));
  fs::rename(root_ / "elsewhere.json", root_ / "catalog.json");
  EXPECT_EQ(ids_of(run_sync(store.read())), (std::vector<std::string>{"x", "y"}));
  EXPECT_GT(store.version(), before);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].replaced);
    EXPECT_EQ(events[0].view->size(), 2u);
  }

  // Rewritten in place (same file, other size).
  other.assets.pop_back();
  ASSERT_TRUE(write_file(root_ / "catalog.json", serialize_catalog(other)));
  EXPECT_EQ(ids_of(store.read_sync()), std::vector<std::string>{"x"});

  // A change builds on what the file now holds, not on the store's older memory.
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("z"))));
  EXPECT_EQ(ids_of(*parse_catalog(file())), (std::vector<std::string>{"x", "z"}));
}

// The descriptors this process holds open on files under `dir`: (inode, deleted) each.
std::vector<std::pair<ino_t, bool>> open_files_under(const fs::path& dir) {
  std::vector<std::pair<ino_t, bool>> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind(dir.string() + "/", 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    const std::string t = target.string();
    const std::string deleted = " (deleted)";
    bool gone = t.size() > deleted.size() && t.ends_with(deleted);
    out.emplace_back(st.st_ino, gone);
  }
  return out;
}

TEST_F(CatalogStoreTest, AReplacedFileIsHeldAcrossItsRenameAndThenLetGo) {
  // A rename that removes the last link of a large file frees its blocks inside the rename; the
  // store holds the file it replaces open until the write is done, then closes it. The current
  // catalog file stays open (the next write copies from it): at most that one, never deleted.
  CatalogStore store(root_);
  ASSERT_TRUE(run_sync(store.add_asset(make_asset("first"))));
  std::mutex mu;
  std::vector<size_t> replaced_held;  // per write: the deleted catalog files still open
  store.observe([&](const CatalogEvent&) {
    size_t n = 0;
    for (const auto& [ino, deleted] : open_files_under(root_)) n += deleted;
    std::lock_guard lk(mu);
    replaced_held.push_back(n);
  });
  auto settled = [&](const char* when) {
    std::vector<std::pair<ino_t, bool>> open;
    struct stat current {};
    ASSERT_EQ(::stat((root_ / "catalog.json").c_str(), &current), 0);
    auto only_current = [&] {
      return std::all_of(open.begin(), open.end(),
                         [&](const auto& f) { return !f.second && f.first == current.st_ino; });
    };
    for (int i = 0; i < 500; ++i) {  // closed on the blocking pool
      open = open_files_under(root_);
      if (only_current()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(only_current()) << when << ": " << open.size() << " files still open";
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_sync(store.add_asset(make_asset(uuid_v4()))));
  settled("after changes one at a time");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(replaced_held.size(), 10u);
    // The observer runs after the rename and before the callers are answered; the file of the
    // previous write may still be closing on the pool, so at least this write's is open.
    for (size_t n : replaced_held) EXPECT_GE(n, 1u);
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_sync(store.add_asset(make_asset(uuid_v4()))));
    });
  for (auto& w : writers) w.join();
  settled("after concurrent changes");
  ASSERT_TRUE(store.write_sync(Catalog{}));
  settled("after a whole write");
  EXPECT_EQ(run_sync(store.read()).assets.size(), 0u);
}

Asset rich_asset(int i) {
  Asset a = make_asset("rich-" + std::to_string(i));
  a.source_url = "https://example.com/a?q=\"" + std::to_string(i) + "\"&x=\\y";
  a.source_domain = "example.com";
  a.page_title = "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xb7 line\nbreak\ttab\x01";
  a.tags = {"caf\xc3\xa9", "t" + std::to_string(i)};
  a.description = "said \"hi\" \\ then left";
  a.color_palette = std::vector<std::string>{"#112233", "#aabbcc"};
  if (i % 2) a.category = "photo";
  a.width = 10 + i;
  a.ai_enriched = i % 3 == 0;
  return a;
}

// Every entry's text lives in the store's file, not in memory as well.
void expect_texts_only_in_the_file(const CatalogStore& store) {
  auto view = store.view_sync();
  ASSERT_TRUE(view->file) << "the view holds no file";
  ASSERT_EQ(view->spans.size(), view->size());
  for (const auto& e : view->entries) EXPECT_TRUE(e->text.empty()) << e->asset.id;
}

TEST_F(CatalogStoreTest, ChangesKeepTheFileInTheStoreFormAndTheTextsOnlyOnDisk) {
  // A file written by another program, in another layout: read as it is, left alone until the
  // first change, which writes every record in the store's form.
  // The other layout is compact, or the store's own but for one record in the middle (its
  // records before it have been read the quick way by then, and are read again).
  Catalog expected;
  for (int i = 0; i < 7; ++i) expected.assets.push_back(rich_asset(i));
  json::value v = json::parse_strict(serialize_catalog(expected)).value();
  std::string one_off = serialize_catalog(expected);
  one_off.insert(one_off.find("\"id\": \"rich-4\"") + 5, " ");
  for (const std::string& other : {json::to_compact(v), one_off}) {
    ASSERT_TRUE(write_file(root_ / "catalog.json", other));
    CatalogStore store(root_);
    EXPECT_EQ(file(), other);
    EXPECT_EQ(store.read_sync(), expected);
    ASSERT_TRUE(run_sync(store.update_asset("rich-3", [](Asset& a) { a.category = "art"; })));
    Catalog changed = expected;
    changed.assets[3].category = "art";
    EXPECT_EQ(file(), serialize_catalog(changed));
    expect_texts_only_in_the_file(store);
  }
  expected.assets[3].category = "art";

  // Read again by a new store, then changed every way: each write copies what did not change
  // and gives exactly the bytes the whole catalog serialises to.
  CatalogStore store(root_);
  expect_texts_only_in_the_file(store);
  auto find = [&](const std::string& id) {
    return std::find_if(expected.assets.begin(), expected.assets.end(),
                        [&](const Asset& a) { return a.id == id; });
  };
  struct Step {
    const char* what;
    std::function<bool()> change;
    std::function<void()> expect;
  };
  const std::vector<Step> steps = {
      {"update the first",
       [&] {
         return run_sync(
                    store.update_asset("rich-0", [](Asset& a) { a.tags = {"\xc3\xa9t\xc3\xa9"}; }))
             .has_value();
       },
       [&] { find("rich-0")->tags = {"\xc3\xa9t\xc3\xa9"}; }},
      {"remove one in the middle",
       [&] { return run_sync(store.remove_asset("rich-4")).has_value(); },
       [&] { expected.assets.erase(find("rich-4")); }},
      {"add one", [&] { return run_sync(store.add_asset(rich_asset(9))).has_value(); },
       [&] { expected.assets.push_back(rich_asset(9)); }},
      {"update the last",
       [&] {
         return run_sync(store.update_asset("rich-9", [](Asset& a) { a.description.reset(); }))
             .has_value();
       },
       [&] { find("rich-9")->description.reset(); }},
      {"remove the first", [&] { return run_sync(store.remove_asset("rich-0")).has_value(); },
       [&] { expected.assets.erase(find("rich-0")); }},
      {"update two neighbours",
       [&] {
         if (!run_sync(store.update_asset("rich-2", [](Asset& x) { x.width.reset(); })))
           return false;
         return run_sync(store.update_asset("rich-3", [](Asset& x) { x.file_size = 99; }))
             .has_value();
       },
       [&] {
         find("rich-2")->width.reset();
         find("rich-3")->file_size = 99;
       }},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.change()) << step.what;
    step.expect();
    EXPECT_EQ(file(), serialize_catalog(expected)) << step.what;
    expect_texts_only_in_the_file(store);
  }
  // Down to nothing and back.
  while (!expected.assets.empty()) {
    ASSERT_TRUE(run_sync(store.remove_asset(expected.assets.back().id)));
    expected.assets.pop_back();
    EXPECT_EQ(file(), serialize_catalog(expected));
  }
  ASSERT_TRUE(run_sync(store.add_asset(rich_asset(1))));
  expected.assets.push_back(rich_asset(1));
  EXPECT_EQ(file(), serialize_catalog(expected));
  EXPECT_EQ(CatalogStore(root_).read_sync(), expected);
}

TEST_F(CatalogStoreTest, ALargeCatalogIsReadOnSeveralCoresToTheSameRecordsInOrder) {
  // Large enough to be read in runs side by side: every record comes back in its place, with its
  // text found in the file, so that changes copy the right bytes.
  Catalog expected;
  for (int i = 0; serialize_catalog(expected).size() < (size_t{24} << 20); ++i)
    for (int k = 0; k < 1000; ++k) expected.assets.push_back(rich_asset(i * 1000 + k));
  const std::string text = serialize_catalog(expected);
  // The same file with one record near its end out of the store's form: read the general way.
  std::string one_off = text;
  one_off.insert(one_off.rfind("\"id\": \"rich-") + 5, " ");
  for (const std::string& other : {text, one_off}) {
    const bool own_form = &other == &text;
    ASSERT_TRUE(write_file(root_ / "catalog.json", other));
    CatalogStore store(root_);
    EXPECT_EQ(store.read_sync(), expected) << own_form;
    if (own_form) expect_texts_only_in_the_file(store);
    // A change near each end and in the middle: the rest is copied from the file read.
    Catalog changed = expected;
    for (size_t at : {size_t{1}, changed.assets.size() / 2, changed.assets.size() - 2}) {
      ASSERT_TRUE(run_sync(
          store.update_asset(changed.assets[at].id, [](Asset& a) { a.category = "changed"; })));
      changed.assets[at].category = "changed";
    }
    EXPECT_EQ(file(), serialize_catalog(changed)) << own_form;
    EXPECT_EQ(CatalogStore(root_).read_sync(), changed) << own_form;
  }
}

}  // namespace
}  // namespace tavrin
