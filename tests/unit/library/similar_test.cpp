#include "library/similar.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

std::shared_ptr<const CatalogView> view_of(const std::vector<std::string>& ids) {
  auto view = std::make_shared<CatalogView>();
  for (const auto& id : ids) {
    Asset a;
    a.id = id;
    a.file_name = id + ".png";
    view->entries.push_back(std::make_shared<const CatalogEntry>(a));
  }
  return view;
}

// (id, score) pairs of a result, or the refusal.
std::vector<std::pair<std::string, float>> ranked(const SimilarResult& r) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& s : std::get<std::vector<SimilarAsset>>(r))
    out.emplace_back(s.entry->asset.id, s.score);
  return out;
}

TEST(FindSimilar, RanksByCosineLeavesItselfOutAndJoinsRecords) {
  TempDir dir;
  EmbeddingStore store(dir.path(), EmbeddingStore::Options{std::chrono::hours(1)});
  store.set("a", {1, 0});
  store.set("b", {0.8f, 0.6f});
  store.set("c", {0, 1});
  store.set("d", {-1, 0});
  store.set("twin", {2, 0});        // the same direction as a: score 1
  store.set("gone", {0.9f, 0.1f});  // its asset was removed some other way
  store.set("odd", {1, 0, 0});      // another length: never comparable
  auto view = view_of({"a", "b", "c", "d", "twin", "odd", "new"});
  using Want = std::vector<std::pair<std::string, float>>;
  struct Case {
    std::string id;
    size_t limit;
    Want want;
  } cases[] = {
      {"a", 20, {{"twin", 1.0f}, {"b", 0.8f}}},  // c scores 0 and d -1: below the threshold
      {"b", 20, {{"a", 0.8f}, {"twin", 0.8f}, {"c", 0.6f}}},
      {"c", 20, {{"b", 0.6f}}},
      // The vector without a record outranks b: asking again for more still fills the limit.
      {"a", 2, {{"twin", 1.0f}, {"b", 0.8f}}},
      {"twin", 1, {{"a", 1.0f}}},
      {"d", 20, {}},
      {"odd", 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " limit " + std::to_string(c.limit));
    SimilarResult r = find_similar(store, view, c.id, c.limit);
    ASSERT_TRUE(std::holds_alternative<std::vector<SimilarAsset>>(r));
    Want got = ranked(r);
    // Equal scores have no defined order.
    if (c.id == "b") std::sort(got.begin(), got.begin() + 2);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first);
      EXPECT_NEAR(got[i].second, c.want[i].second, 1e-6);
    }
  }
  EXPECT_EQ(std::get<SimilarRefusal>(find_similar(store, view, "missing", 20)),
            SimilarRefusal::UnknownAsset);
  // "gone" has a vector but no record: it is unknown here like any other missing asset.
  EXPECT_EQ(std::get<SimilarRefusal>(find_similar(store, view, "gone", 20)),
            SimilarRefusal::UnknownAsset);
  EXPECT_EQ(std::get<SimilarRefusal>(find_similar(store, view, "new", 20)),
            SimilarRefusal::NoVector);
}

// More close vectors than the limit: exactly `limit` come back, the nearest, none of them itself.
TEST(FindSimilar, KeepsTheNearestUpToTheLimit) {
  TempDir dir;
  EmbeddingStore store(dir.path(), EmbeddingStore::Options{std::chrono::hours(1)});
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back("v" + std::to_string(i));
    store.set(ids.back(), {1.0f, static_cast<float>(i) / 400.0f});
  }
  auto view = view_of(ids);
  auto got = ranked(find_similar(store, view, "v0", 200));
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, "v" + std::to_string(i + 1));
}

// Each view is looked up in its own index: an asset added in a newer view is found there, one
// removed is not, while the older view still answers as it did.
TEST(FindSimilar, EachCatalogVersionIsIndexedAfresh) {
  TempDir dir;
  EmbeddingStore store(dir.path(), EmbeddingStore::Options{std::chrono::hours(1)});
  store.set("a", {1, 0});
  store.set("b", {0.9f, 0.1f});
  store.set("c", {0.8f, 0.2f});
  auto before = view_of({"a", "b"});
  auto after = view_of({"a", "c"});
  EXPECT_EQ(ranked(find_similar(store, before, "a", 20)).size(), 1u);
  auto now = ranked(find_similar(store, after, "a", 20));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].first, "c");
  EXPECT_EQ(std::get<SimilarRefusal>(find_similar(store, after, "b", 20)),
            SimilarRefusal::UnknownAsset);
  EXPECT_EQ(ranked(find_similar(store, before, "b", 20))[0].first, "a");
}

}  // namespace
}  // namespace tavrin
