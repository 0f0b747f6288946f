#include "library/embedding_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>

#include "base/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using ::testing::ElementsAre;

std::string file_of(const TempDir& dir) {
  auto text = read_file(dir.path() / "embeddings.json");
  return text ? *text : std::string("<missing>");
}

// A store whose background writer never runs during the test: writes happen only when the test
// asks (flush, persist) or at destruction.
EmbeddingStore::Options manual() { return {std::chrono::hours(1)}; }

TEST(EmbeddingFile, FirstSetCreatesTheFile) {
  TempDir dir;
  {
    EmbeddingStore store(dir.path());
    EXPECT_EQ(store.count(), 0u);
    store.set("a", {1, 0.5f, -0.25f});
    ASSERT_TRUE(store.flush());
  }
  EXPECT_EQ(file_of(dir),
            "{\n  \"model\": \"\",\n  \"dimension\": 3,\n  \"vectors\": {\n    \"a\": [\n      1,\n"
            "      0.5,\n      -0.25\n    ]\n  }\n}\n");
  EXPECT_FALSE(fs::exists(dir.path() / "embeddings.tmp"));
}

TEST(EmbeddingFile, EmptyStoreForm) {
  EmbeddingData d;
  d.model = "nomic \"v1\"";
  EXPECT_EQ(serialize_embedding_data(d),
            "{\n  \"model\": \"nomic \\\"v1\\\"\",\n  \"dimension\": 0,\n  \"vectors\": {}\n}\n");
}

TEST(EmbeddingFile, NumbersInShortestSinglePrecisionForm) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f / 3, "0.33333334"},
      {-2.0f, "-2"},
      {0.0f, "0"},
      {1e-5f, "1e-05"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_shortest_float(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  // Every written number reads back to the same bits, through the store's own reader.
  std::mt19937 rng(7);
  std::vector<float> v;
  for (int i = 0; i < 2000; ++i) {
    uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) v.push_back(f);
  }
  EmbeddingData d;
  d.dimension = v.size();
  d.vectors.emplace_back("x", v);
  auto back = parse_embedding_data(serialize_embedding_data(d));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->vectors.size(), 1u);
  ASSERT_EQ(back->vectors[0].second.size(), v.size());
  EXPECT_EQ(std::memcmp(back->vectors[0].second.data(), v.data(), v.size() * sizeof(float)), 0);
}

TEST(EmbeddingFile, UnreadableFilesGiveAnEmptyStoreAndAreReplacedOnWrite) {
  const char* bad[] = {
      "not json",
      R"({"model": "m", "vectors": {"a": [1]}})",                    // no dimension
      R"({"model": "m", "dimension": 1, "vectors": {"a": ["x"]}})",  // not a number
      R"({"model": "m", "dimension": -1, "vectors": {}})",
      R"({"model": "m", "model": "n", "dimension": 1, "vectors": {}})",
  };
  for (const char* text : bad) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "embeddings.json", text));
    {
      EmbeddingStore store(dir.path(), manual());
      EXPECT_EQ(store.count(), 0u) << text;
      EXPECT_EQ(store.model(), "") << text;
    }
    EXPECT_EQ(file_of(dir), text) << "left untouched until a write";
    {
      EmbeddingStore store(dir.path(), manual());
      store.set("b", {2});
    }
    auto back = parse_embedding_data(file_of(dir));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->vectors.size(), 1u);
    EXPECT_EQ(back->vectors[0].first, "b");
  }
}

TEST(EmbeddingFile, ReloadKeepsModelDimensionAndVectors) {
  TempDir dir;
  ASSERT_TRUE(write_file(
      dir.path() / "embeddings.json",
      R"({"model": "m", "dimension": 2, "vectors": {"a": [1, 0], "b": [0.8, 0.6], "c": [1, 2, 3]}})"));
  EmbeddingStore store(dir.path(), manual());
  EXPECT_EQ(store.model(), "m");
  EXPECT_EQ(store.dimension(), 2u);
  EXPECT_EQ(store.count(), 3u);
  EXPECT_EQ(store.get("c"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(store.get("b"), (std::vector<float>{0.8f, 0.6f}));
}

// A deferred store reads nothing until load(), and until then writes nothing, by any path: an
// unread store written out would replace the library's vectors with none.
TEST(EmbeddingFile, DeferredStoreNeitherReadsNorWritesBeforeLoad) {
  TempDir dir;
  const std::string text = R"({"model": "m", "dimension": 2, "vectors": {"a": [1, 0]}})";
  ASSERT_TRUE(write_file(dir.path() / "embeddings.json", text));
  {
    EmbeddingStore::Options options = manual();
    options.defer_load = true;
    EmbeddingStore store(dir.path(), options);
    EXPECT_FALSE(store.loaded());
    EXPECT_EQ(store.count(), 0u);
    EXPECT_FALSE(store.persist());
    EXPECT_FALSE(store.check_model("m"));
    EXPECT_EQ(file_of(dir), text);

    EXPECT_EQ(store.load(), 1u);
    EXPECT_TRUE(store.loaded());
    EXPECT_EQ(store.get("a"), (std::vector<float>{1, 0}));
    EXPECT_EQ(store.load(), 1u);  // once only
    store.set("b", {0, 1});
  }
  EmbeddingStore again(dir.path(), manual());
  EXPECT_EQ(again.count(), 2u);
}

std::vector<std::pair<std::string, float>> ids_scores(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

TEST(EmbeddingSearch, CosineThresholdAndOrder) {
  TempDir dir;
  EmbeddingStore store(dir.path(), manual());
  // Stored worst-first for the query (1, 0), so that the order of the hits cannot come from the
  // order of storing.
  store.set("c", {0.6f, 0.8f});
  store.set("b", {0.8f, 0.6f});
  store.set("a", {1, 0});
  store.set("three", {1, 0, 0});
  store.set("zero", {0, 0});
  using V = std::vector<float>;
  struct Case {
    V query;
    std::vector<std::pair<std::string, float>> want;
  } cases[] = {
      {{1, 0}, {{"a", 1.0f}, {"b", 0.8f}, {"c", 0.6f}}},
      {{0, 1}, {{"c", 0.8f}, {"b", 0.6f}}},
      {{-1, 0}, {}},
      {{0, 0}, {}},
      {{}, {}},
      {{2, 0, 0}, {{"three", 1.0f}}},
  };
  for (const auto& c : cases) {
    auto hits = ids_scores(store.search(c.query, 50));
    ASSERT_EQ(hits.size(), c.want.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].first, c.want[i].first);
      EXPECT_NEAR(hits[i].second, c.want[i].second, 1e-6);
    }
  }
}

TEST(EmbeddingSearch, ThresholdIsTheSinglePrecisionValueOfPointThree) {
  // Stored (0.3f, y) with y chosen so that its norm computes to exactly 1: against the query
  // (1, 0) it scores exactly 0.3f.
  float y = std::sqrt(1.0f - 0.3f * 0.3f);
  while (0.3f * 0.3f + y * y < 1.0f) y = std::nextafter(y, 2.0f);
  while (0.3f * 0.3f + y * y > 1.0f) y = std::nextafter(y, 0.0f);
  ASSERT_EQ(0.3f * 0.3f + y * y, 1.0f);
  TempDir dir;
  EmbeddingStore store(dir.path(), manual());
  store.set("at", {0.3f, y});
  store.set("below", {0.29f, std::sqrt(1 - 0.29f * 0.29f)});
  auto hits = store.search(std::vector<float>{1, 0}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "at");
  EXPECT_EQ(hits[0].score, 0.3f);
}

TEST(EmbeddingSearch, LimitKeepsTheBest) {
  TempDir dir;
  EmbeddingStore store(dir.path(), manual());
  for (int i = 0; i < 200; ++i) store.set("v" + std::to_string(i), {1.0f, i / 400.0f});
  auto hits = store.search(std::vector<float>{1, 0}, 50);
  ASSERT_EQ(hits.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(hits[i].id, "v" + std::to_string(i));
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

// Many sets, replacements (to the same and another length) and removals across chunks: the store
// must agree with a plain map at every step, in memory, in search, and after a reload.
// A store large enough to be scored on two threads gives every hit a single pass gives, with
// its own vector's norm: ids and scores against a plain computation, after removals have moved
// rows between the halves.
TEST(EmbeddingSearch, LargeStoreAgreesWithAPlainPass) {
  TempDir dir;
  EmbeddingStore store(dir.path(), manual());
  std::map<std::string, std::vector<float>> model;
  std::mt19937 rng(9);
  std::normal_distribution<float> g;
  for (int i = 0; i < 20000; ++i) {
    std::vector<float> v(6);
    for (auto& x : v) x = g(rng) * static_cast<float>(1 + i % 7);  // norms differ row to row
    std::string id = "v" + std::to_string(i);
    store.set(id, v);
    model[id] = v;
  }
  for (int i = 0; i < 20000; i += 3) {
    store.remove("v" + std::to_string(i));
    model.erase("v" + std::to_string(i));
  }
  const std::vector<float> q = {0.5f, -1, 2, 0.25f, 1, -0.5f};
  std::map<std::string, float> expected;
  for (const auto& [id, v] : model) {
    float d = 0, n = 0, qn = 0;
    for (size_t k = 0; k < 6; ++k) {
      d += v[k] * q[k];
      n += v[k] * v[k];
      qn += q[k] * q[k];
    }
    float s = d / (std::sqrt(qn) * std::sqrt(n));
    if (s >= 0.3f) expected[id] = s;
  }
  auto hits = store.search(q, 1'000'000);
  std::map<std::string, float> got;
  for (const auto& h : hits) got[h.id] = h.score;
  ASSERT_GT(expected.size(), 1000u);
  // A score right at the threshold may fall either side of it with another summation order.
  size_t missing = 0;
  for (const auto& [id, s] : expected) {
    auto it = got.find(id);
    if (it == got.end()) {
      missing += s < 0.3f + 1e-5f ? 0 : 1;
      continue;
    }
    EXPECT_NEAR(it->second, s, 1e-5f) << id;
  }
  EXPECT_EQ(missing, 0u);
  for (const auto& [id, s] : got) EXPECT_TRUE(model.contains(id)) << id << " was removed";
  EXPECT_LE(got.size(), expected.size() + 5);
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; }));
}

TEST(EmbeddingStoreModel, AgreesWithAPlainMap) {
  TempDir dir;
  std::map<std::string, std::vector<float>> model;
  std::mt19937 rng(3);
  {
    EmbeddingStore store(dir.path(), manual());
    for (int step = 0; step < 3000; ++step) {
      std::string id = "id" + std::to_string(rng() % 700);
      int op = rng() % 10;
      if (op < 6) {
        size_t len = rng() % 20 == 0 ? 3 : 4;
        std::vector<float> v(len);
        for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 200) - 100) / 10;
        store.set(id, v);
        model[id] = v;
      } else {
        store.remove(id);
        model.erase(id);
      }
      if (step % 500 == 0) ASSERT_TRUE(store.flush());  // snapshots share chunks with later changes
    }
    ASSERT_EQ(store.count(), model.size());
    for (const auto& [id, v] : model) ASSERT_EQ(store.get(id), v) << id;
    std::vector<std::string> ids = store.ids();  // vectors of both lengths
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected_ids;
    for (const auto& [id, v] : model) expected_ids.push_back(id);
    ASSERT_EQ(ids, expected_ids);
    // Brute force ranking agrees.
    std::vector<float> q = {1, 2, 3, 4};
    auto hits = store.search(q, 1000);
    size_t expected = 0;
    for (const auto& [id, v] : model) {
      if (v.size() != 4) continue;
      float d = 0, n = 0;
      for (int i = 0; i < 4; ++i) {
        d += v[i] * q[i];
        n += v[i] * v[i];
      }
      float s = d / (std::sqrt(n) * std::sqrt(30.0f));
      if (n > 0 && s >= 0.3f + 1e-5f) ++expected;
    }
    EXPECT_GE(hits.size(), expected);
  }
  auto back = parse_embedding_data(file_of(dir));
  ASSERT_TRUE(back);
  std::map<std::string, std::vector<float>> reloaded(back->vectors.begin(), back->vectors.end());
  EXPECT_EQ(reloaded, model);
}

TEST(EmbeddingStoreWrites, ChangesAreCoalesced) {
  TempDir dir;
  EmbeddingStore store(dir.path(), manual());
  for (int i = 0; i < 100; ++i) store.set("id" + std::to_string(i), {1, 2});
  ASSERT_TRUE(store.flush());
  // The background writer wrote at most once (at the first change) before the flush.
  EXPECT_LE(store.write_stats().writes, 2u);
  auto back = parse_embedding_data(file_of(dir));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vectors.size(), 100u);
  // remove of an unknown id still rewrites the file.
  ASSERT_TRUE(write_file(dir.path() / "embeddings.json", "stale"));
  store.remove("nobody");
  ASSERT_TRUE(store.flush());
  back = parse_embedding_data(file_of(dir));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vectors.size(), 100u);
  EXPECT_EQ(back->dimension, 2u);
}

// A store's file is written a megabyte at a time: a text of several megabytes comes out as the
// one-piece writer makes it, vectors in the order they were stored.
TEST(EmbeddingStoreWrites, LargeFilesAreWrittenWhole) {
  TempDir dir;
  EmbeddingData expected{"m", 768, {}};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1, 1);
  {
    EmbeddingStore store(dir.path(), manual());
    ASSERT_TRUE(store.check_model("m"));
    for (int i = 0; i < 600; ++i) {
      std::vector<float> v(768);
      for (float& x : v) x = value(gen);
      expected.vectors.emplace_back("id" + std::to_string(i), v);
      store.set("id" + std::to_string(i), std::move(v));
    }
    ASSERT_TRUE(store.flush());
  }
  const std::string text = file_of(dir);
  EXPECT_GT(text.size(), 4u << 20);
  EXPECT_EQ(text, serialize_embedding_data(expected));
  EXPECT_FALSE(fs::exists(dir.path() / "embeddings.tmp"));
}

TEST(EmbeddingStoreWrites, BackgroundWriterCatchesUp) {
  TempDir dir;
  EmbeddingStore store(dir.path(), {std::chrono::milliseconds(5)});
  store.set("a", {1});
  for (int i = 0; i < 2000 && file_of(dir).find("\"a\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(file_of(dir).find("\"a\""), std::string::npos);
}

TEST(EmbeddingStoreWrites, BackgroundWriteFailuresAreLogged) {
  // Nobody waits for the background writer or the last write at destruction, so their failures
  // are logged. A directory where embeddings.tmp goes makes every write fail, also for root.
  testing::LogCapture logs({"tavrin_desktop::embeddings"});
  TempDir dir;
  fs::create_directories(dir.path() / "embeddings.tmp");
  const std::string line = "Failed to save embeddings: cannot write " +
                           (dir.path() / "embeddings.tmp").string() +
                           ": Is a directory (os error 21)";
  {
    EmbeddingStore store(dir.path(), {std::chrono::milliseconds(5)});
    store.set("a", {1});
    for (int i = 0; i < 2000 && logs.count(spdlog::level::err, line) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(logs.count(spdlog::level::err, line), 1u);
    store.set("b", {1});  // pending when the store ends
  }
  EXPECT_EQ(logs.count(spdlog::level::err, line), 2u);
  EXPECT_EQ(file_of(dir), "<missing>");
}

TEST(EmbeddingStoreWrites, WriterAndChangesRunTogether) {
  // The background writer runs while another thread changes the store (under the exclusive lock
  // the application holds) and searches run under the shared lock.
  TempDir dir;
  EmbeddingStore store(dir.path(), {std::chrono::milliseconds(0)});
  std::shared_mutex app_lock;
  std::atomic<bool> done{false};
  std::thread searcher([&] {
    while (!done) {
      std::shared_lock lk(app_lock);
      (void)store.search(std::vector<float>{1, 1, 1}, 5);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    std::unique_lock lk(app_lock);
    std::string id = "id" + std::to_string(i % 300);
    if (i % 3 == 2)
      store.remove(id);
    else
      store.set(id, {static_cast<float>(i), 1, 1});
  }
  done = true;
  searcher.join();
  ASSERT_TRUE(store.persist());
  auto back = parse_embedding_data(file_of(dir));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vectors.size(), store.count());
}

TEST(ModelCheck, ClearsOnlyWhenAnotherModelWasRecorded) {
  testing::LogCapture logs({"tavrin_desktop::embeddings"});
  struct Case {
    std::string recorded;
    std::string configured;
    size_t vectors_after;
    bool logged;
  } cases[] = {
      {"A", "B", 0, true},
      {"", "B", 2, false},  // vectors of unknown origin are adopted
      {"A", "A", 2, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EmbeddingData d;
    d.model = c.recorded;
    d.dimension = 2;
    d.vectors = {{"x", {1, 0}}, {"y", {0, 1}}};
    ASSERT_TRUE(write_file(dir.path() / "embeddings.json", serialize_embedding_data(d)));
    EmbeddingStore store(dir.path(), manual());
    ASSERT_TRUE(store.check_model(c.configured));
    EXPECT_EQ(store.count(), c.vectors_after);
    EXPECT_EQ(store.model(), c.configured);
    auto back = parse_embedding_data(file_of(dir));  // written at once, even when unchanged
    ASSERT_TRUE(back);
    EXPECT_EQ(back->model, c.configured);
    EXPECT_EQ(back->vectors.size(), c.vectors_after);
    EXPECT_EQ(back->dimension, c.vectors_after ? 2u : 0u);
    std::string line = "Embedding model changed from '" + c.recorded + "' to '" + c.configured +
                       "', clearing embeddings";
    EXPECT_EQ(logs.count(spdlog::level::info, line), c.logged ? 1u : 0u);
  }
  // After clearing, the next vector sets the dimension again.
  TempDir dir;
  EmbeddingStore store(dir.path(), manual());
  store.set("a", {1, 2, 3});
  ASSERT_TRUE(store.check_model("A"));
  ASSERT_TRUE(store.check_model("B"));
  EXPECT_EQ(store.dimension(), 0u);
  store.set("b", {1, 2});
  EXPECT_EQ(store.dimension(), 2u);
  EXPECT_EQ(store.search(std::vector<float>{1, 2}, 5).size(), 1u);
}

TEST(ModelCheck, WriteFailureIsReturned) {
  TempDir dir;
  EmbeddingStore store(dir.path() / "missing-folder", manual());
  EXPECT_FALSE(store.check_model("m"));
  EXPECT_EQ(store.model(), "m");
}

}  // namespace
}  // namespace tavrin
