#include <gtest/gtest.h>

#include "library/layout.hpp"
#include "media/media.hpp"

namespace tavrin {
namespace {

// The media step writes a thumbnail into the folder and under the id the processor gives it; the
// processor then tidies, puts back and hands off the file the library layout names. Media sits
// beside the library, not above it, so both spell the name: they must name the same file.
TEST(ThumbnailNameTest, MediaWritersAndTheLibraryLayoutNameTheSameFile) {
  LibraryLayout layout(fs::path("/lib"));
  for (const char* id : {"abc", "0f8e2c1a-5b7d-4e9f-a3c6-1d2b4f6e8a90"}) {
    EXPECT_EQ(media::thumbnail_path(layout.thumbnails(), id), layout.thumbnail(id)) << id;
  }
  EXPECT_EQ(layout.thumbnail("abc"), fs::path("/lib/thumbnails/abc_thumb.jpg"));
}

}  // namespace
}  // namespace tavrin
