/*
 * Checks the path from file bytes to duplicate groups: a file is hashed, its content hash and
 * optional perceptual hash are kept per asset id in an index, and groups are formed from lists of
 * such hashes. The index tests put entries, let them reach hashes.json by a flush, a change of
 * root or a background write, then read them back through a second index or the parser. The
 * grouping tests work in memory on hand-made or seeded hashes. Tests that touch the disk use their
 * own temporary directories, so none depends on another's files.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <thread>

#include "base/content_hash.hpp"
#include "library/duplicate_groups.hpp"
#include "library/hash_index.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using Kind = DuplicateGroup::Kind;

// Sixty-four characters is the length of a SHA-256 in hex, and callers pass hex digits, so the
// result has the shape of a real content hash.
std::string content(char c) { return std::string(64, c); }

AssetHashes hashes(char c, std::optional<uint64_t> p) { return AssetHashes{content(c), p}; }

TEST(ContentHash, IsTheSha256OfTheFileBytes) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "abc", "abc"));
  EXPECT_EQ(sha256_file_hex(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file that cannot be read gives no value, which keeps it distinct from an empty file, whose
  // hash is the one above.
  EXPECT_FALSE(sha256_file_hex(dir / "missing").has_value());
  // Leading zeros are kept, so the text always has 16 digits; parsing also takes capitals.
  EXPECT_EQ(perceptual_hash_text(0x00ff00000000abcdull), "00ff00000000abcd");
  EXPECT_EQ(parse_perceptual_hash("00FF00000000abcd"), 0x00ff00000000abcdull);
  // In turn: empty, 15 digits, a non-hex letter in last place, and 17 digits.
  for (const char* bad : {"", "00ff00000000abc", "00ff00000000abcg", "00ff00000000abcde"})
    EXPECT_FALSE(parse_perceptual_hash(bad).has_value()) << bad;
}

TEST(HashIndex, KeepsItsEntriesInHashesJsonAcrossRuns) {
  TempDir dir;
  {
    HashIndex index(dir.path(), std::chrono::milliseconds(1));
    // Put before "a", yet expected after it in the file: entries are written in id order.
    index.put("b", hashes('1', 0x0123456789abcdefull));
    index.put("a", hashes('2', std::nullopt));
    index.put("gone", hashes('3', 7));
    index.remove("gone");
    ASSERT_TRUE(index.flush());
  }
  auto text = read_file(dir / "hashes.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"version\": 1,\n  \"assets\": {\n    \"a\": {\n      \"contentHash\": \"" +
                content('2') +
                "\",\n      \"perceptualHash\": null\n    },\n    \"b\": {\n      "
                "\"contentHash\": \"" +
                content('1') +
                "\",\n      \"perceptualHash\": \"0123456789abcdef\"\n    }\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "hashes.tmp"));
  HashIndex again(dir.path());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again.get("b"), hashes('1', 0x0123456789abcdefull));
  EXPECT_EQ(again.get("a"), hashes('2', std::nullopt));
  ViewSet keep;
  keep.insert("a");
  // Pruning drops each id outside the set, so "b" goes although it was loaded from the file.
  again.prune(keep);
  EXPECT_FALSE(again.get("b").has_value());
}

TEST(HashIndex, WritesInTheBackgroundWithoutBeingAsked) {
  TempDir dir;
  HashIndex index(dir.path(), std::chrono::milliseconds(1));
  index.put("x", hashes('4', 1));
  // No flush is called, so wait for the file: at most 500 pauses of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "hashes.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto parsed = HashIndex::parse(read_file(dir / "hashes.json").value_or(""));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("x"), hashes('4', 1));
}

TEST(HashIndex, StartsAfreshFromAnUnreadableFileAndReplacesIt) {
  // Bad syntax, a malformed content hash, another version, a perceptual hash given as a number,
  // and an array at the top level.
  const std::string broken[] = {
      "{not json",
      "{\"version\": 1, \"assets\": {\"a\": {\"contentHash\": \"xyz\", \"perceptualHash\": null}}}",
      "{\"version\": 2, \"assets\": {}}",
      "{\"version\": 1, \"assets\": {\"a\": {\"contentHash\": \"" + std::string(64, 'a') +
          "\", \"perceptualHash\": 5}}}",
      "[]",
  };
  for (const std::string text : broken) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "hashes.json", text));
    HashIndex index(dir.path());
    EXPECT_EQ(index.size(), 0u) << text;
    ASSERT_TRUE(index.flush());
    EXPECT_TRUE(HashIndex::parse(read_file(dir / "hashes.json").value()).has_value()) << text;
  }
}

TEST(HashIndex, FollowsTheLibraryToAnotherRoot) {
  TempDir a, b;
  // With an hour's delay the background writer should not step in, so "x" can reach the old file
  // only through set_root.
  HashIndex index(a.path(), std::chrono::hours(1));
  index.put("x", hashes('1', 1));
  index.set_root(b.path());
  // The old library keeps what it had; the new one starts from its own file (none here).
  EXPECT_TRUE(HashIndex::parse(read_file(a / "hashes.json").value())->contains("x"));
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.path(), b.path() / "hashes.json");
  index.put("y", hashes('2', 2));
  ASSERT_TRUE(index.flush());
  EXPECT_TRUE(HashIndex::parse(read_file(b / "hashes.json").value())->contains("y"));
  EXPECT_FALSE(HashIndex::parse(read_file(a / "hashes.json").value())->contains("y"));
}

TEST(HashIndex, ForgetsAnAssetTheCatalogRemoves) {
  TempDir dir;
  auto index = std::make_shared<HashIndex>(dir.path());
  index->put("a", hashes('1', 1));
  CatalogObserver observe = HashIndex::observer(index);
  CatalogEvent event;
  Asset removed;
  removed.id = "a";
  event.changes.push_back({CatalogChange::Kind::Removed, std::make_shared<const Asset>(removed)});
  // The observer is called directly, so no catalog is needed; the event's Removed change carries
  // the asset whose id is dropped.
  observe(event);
  EXPECT_FALSE(index->get("a").has_value());
}

// The groups of a small library: positions are catalog order.
TEST(DuplicateGroups, ExactThenNearGroupsInCatalogOrder) {
  const uint64_t p = 0xF0F0F0F0F0F0F0F0ull;
  std::vector<std::optional<AssetHashes>> e = {
      hashes('a', p),                  // 0: exact with 3
      hashes('b', p ^ 0x7),            // 1: 3 bits from 0
      std::nullopt,                    // 2: not indexed
      hashes('a', p),                  // 3
      hashes('c', ~p),                 // 4: far from everything
      hashes('d', p ^ 0x7 ^ 0x3F000),  // 5: 6 bits from 1, 9 from 0: joins by single link
      hashes('e', std::nullopt),       // 6: no picture
      hashes('e', std::nullopt),       // 7: exact with 6
      hashes('f', 0x1ull),             // 8, 9: exact copies whose only near partner is each
      hashes('f', 0x1ull),             //       other: no near group
  };
  // The limit is inclusive: 1 and 5 differ by exactly 6 bits and are still linked.
  auto groups = find_duplicate_groups(e, 6);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].kind, Kind::Exact);
  EXPECT_EQ(groups[0].members, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(groups[1].members, (std::vector<size_t>{6, 7}));
  EXPECT_EQ(groups[2].members, (std::vector<size_t>{8, 9}));
  EXPECT_EQ(groups[3].kind, Kind::Near);
  // Exact copies 0 and 3 appear here as well, because 1 and 5 give the group different content.
  EXPECT_EQ(groups[3].members, (std::vector<size_t>{0, 1, 3, 5}));
  // The distance is that of the widest pair, 0 and 5 (3 + 6 bits), so it can exceed the limit of
  // 6.
  EXPECT_EQ(groups[3].distance, 9);
}

TEST(DuplicateGroups, MultiIndexSearchFindsExactlyThePairsOfAPlainScan) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> h;
  // Clusters of nearby hashes among random ones, duplicates included.
  for (int c = 0; c < 300; ++c) {
    const uint64_t centre = rng();
    h.push_back(centre);
    for (int k = 0; k < 3; ++k) {
      uint64_t v = centre;
      // Flips 0 to 8 bits, and a bit drawn twice flips back, so a variant lies within 8 bits of
      // its centre and two variants within 16 of each other.
      for (int b = rng() % 9; b > 0; --b) v ^= 1ull << (rng() % 64);
      h.push_back(v);
    }
  }
  h.push_back(h[5]);
  for (int t : {0, 3, 4, 6, 8, 11, 16, 20}) {
    std::vector<std::pair<size_t, size_t>> plain;
    for (size_t i = 0; i < h.size(); ++i)
      for (size_t j = i + 1; j < h.size(); ++j)
        if (std::popcount(h[i] ^ h[j]) <= t) plain.emplace_back(i, j);
    // Vector equality also compares order: each pair must come once, smaller index first, sorted
    // by first and then second index.
    EXPECT_EQ(near_pairs(h, t), plain) << "threshold " << t;
  }
}

}  // namespace
}  // namespace tavrin
