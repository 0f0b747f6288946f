/*
 * Checks that a new store is empty and that its first vector, once flushed, gives an exact
 * pretty-printed file.
 */
#include "ai/embedding_store.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "temp_dir.hpp"

namespace tavrin {
namespace {

TEST(EmbeddingStore, StartsEmptyAndCreatesFileOnFirstSet) {
  TempDir dir;
  {
    EmbeddingStore store(dir.path());
    EXPECT_EQ(store.count(), 0u);
    // These three numbers give the file its dimension of 3.
    store.set("a", {1, 0, 0});
    ASSERT_TRUE(store.flush());
  }
  auto text = read_file(dir.path() / "embeddings.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"model\": \"\",\n  \"dimension\": 3,\n  \"vectors\": {\n    \"a\": [\n      1,\n"
            "      0,\n      0\n    ]\n  }\n}\n");
}

}  // namespace
}  // namespace tavrin
