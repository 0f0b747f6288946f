/*
 * Pins the exact text of the paths and names that the library layout derives from its root. Names
 * that can be turned back, such as thumbnails and upload temporaries, are checked in both
 * directions. Near misses must give nullopt, so that a foreign file is not taken for one of the
 * library's own.
 */
#include "library/layout.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(LibraryLayoutTest, NamesEveryFolderAndFileUnderTheRoot) {
  LibraryLayout layout(fs::path("/lib/root"));
  EXPECT_EQ(layout.root(), fs::path("/lib/root"));
  // Comparing strings is stricter than comparing paths: fs::path equality goes element by element,
  // so a doubled separator would pass unnoticed.
  EXPECT_EQ(layout.inbox().string(), "/lib/root/inbox");
  EXPECT_EQ(layout.assets().string(), "/lib/root/assets");
  EXPECT_EQ(layout.thumbnails().string(), "/lib/root/thumbnails");
  EXPECT_EQ(layout.catalog().string(), "/lib/root/catalog.json");
  EXPECT_EQ(layout.embeddings().string(), "/lib/root/embeddings.json");
  EXPECT_EQ(layout.asset_file("abc.png").string(), "/lib/root/assets/abc.png");
  EXPECT_EQ(layout.thumbnail("abc").string(), "/lib/root/thumbnails/abc_thumb.jpg");
  EXPECT_EQ(LibraryLayout::thumbnail_name("abc"), "abc_thumb.jpg");
}

TEST(LibraryLayoutTest, FoldersAreInboxAssetsThumbnailsInThatOrder) {
  auto folders = LibraryLayout(fs::path("r")).folders();
  // An ASSERT, because the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].string(), "r/inbox");
  EXPECT_EQ(folders[1].string(), "r/assets");
  EXPECT_EQ(folders[2].string(), "r/thumbnails");
}

TEST(LibraryLayoutTest, SetAsideNamesCarryTheStampAndACounterFromTwo) {
  LibraryLayout layout(fs::path("/r"));
  // Counter 1 adds nothing to the name; from 2 on the number follows the stamp after a dash.
  EXPECT_EQ(layout.catalog_set_aside("20260101T000000Z", 1).string(),
            "/r/catalog.corrupt-20260101T000000Z.json");
  EXPECT_EQ(layout.catalog_set_aside("20260101T000000Z", 2).string(),
            "/r/catalog.corrupt-20260101T000000Z-2.json");
  EXPECT_EQ(layout.catalog_set_aside("S", 11).string(), "/r/catalog.corrupt-S-11.json");
}

// The root joins like a path: a trailing separator is not doubled.
TEST(LibraryLayoutTest, JoinsTheRootLikeAPath) {
  EXPECT_EQ(LibraryLayout(fs::path("/r/")).catalog().string(), "/r/catalog.json");
  EXPECT_EQ(LibraryLayout(fs::path("/r/")).inbox().string(), "/r/inbox");
}

// The watched inbox is the root text with "/inbox" appended exactly as given.
TEST(LibraryLayoutTest, WatchedInboxKeepsTheRootTextAsGiven) {
  struct Case {
    const char* root;
    const char* inbox;
  };
  // This differs from inbox(): the root "/r/" gives "/r//inbox" here but "/r/inbox" there, and an
  // empty root gives the absolute "/inbox".
  for (const Case& c : {Case{"/r", "/r/inbox"}, Case{"/r/", "/r//inbox"}, Case{"", "/inbox"},
                        Case{"./x/../y", "./x/../y/inbox"}}) {
    EXPECT_EQ(LibraryLayout::watched_inbox(c.root), c.inbox) << c.root;
  }
}

TEST(LibraryLayoutTest, ThumbnailNamesGiveBackTheirId) {
  EXPECT_EQ(LibraryLayout::thumbnail_id(LibraryLayout::thumbnail_name("abc")), "abc");
  // The first name has the right suffix but leaves an empty id, which counts as no id at all. The
  // fourth has the suffix, but not at its end.
  for (const char* other : {"_thumb.jpg", "abc_thumb.png", "abc.jpg", "abc_thumb.jpg.tmp", ""})
    EXPECT_EQ(LibraryLayout::thumbnail_id(other), std::nullopt) << other;
}

TEST(LibraryLayoutTest, TheJournalIsAHiddenFolderOfTheRoot) {
  EXPECT_EQ(LibraryLayout(fs::path("/r")).journal().string(), "/r/.journal");
}

// Upload temporaries are hidden names that give back the name they stand for.
TEST(LibraryLayoutTest, UploadTemporariesAreHiddenAndGiveBackTheirName) {
  const std::string temp = LibraryLayout::upload_temp_name("x.png");
  EXPECT_EQ(temp, ".tavrin-save-x.png");
  EXPECT_EQ(LibraryLayout::upload_final_name(temp), "x.png");
  // Only the prefix is taken off, so a name with several dots comes back whole.
  EXPECT_EQ(LibraryLayout::upload_final_name(LibraryLayout::upload_temp_name("x.png.meta.json")),
            "x.png.meta.json");
  // The bare prefix has no name behind it and is refused; the others lack the prefix or its
  // leading dot.
  for (const char* other : {"x.png", ".tavrin-save-", ".x.png", "tavrin-save-x.png"})
    EXPECT_EQ(LibraryLayout::upload_final_name(other), std::nullopt) << other;
}

}  // namespace
}  // namespace tavrin
