#include "library/catalog_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace tavrin
