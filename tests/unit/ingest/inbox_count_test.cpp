/*
 * Fills a temporary folder with names that should and should not be counted, and checks that the
 * inbox count equals the number of entries marked as counted.
 */
#include "ingest/inbox_count.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

TEST(InboxCount, CountsOnlyTheFilesTheProcessorTakes) {
  TempDir dir;
  struct Entry {
    std::string name;
    bool counted;
  };
  const Entry entries[] = {
      {"photo.png", true},
      {"scan.PDF", true},
      {"clip.webm", true},
      {"drawing.svg", true},
      {"photo.png.meta.json", false},
      {".hidden.png", false},
      {"partial.png.tmp", false},
      {"notes.txt", false},
      {"no-extension", false},
  };
  size_t want = 0;
  for (const Entry& e : entries) {
    ASSERT_TRUE(write_file(dir / e.name, "x"));
    // A bool adds 1 or 0, so this table brings want to 4: the png, PDF, webm and svg entries.
    want += e.counted;
  }
  fs::create_directory(dir / "folder.png");  // a folder is no file, whatever its name
  EXPECT_EQ(count_inbox_files(dir.path()), want);
  EXPECT_EQ(count_inbox_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace tavrin
