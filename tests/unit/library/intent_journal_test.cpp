/*
 * Exercises the intent journal on real temporary folders: notes are written, listed and cleared,
 * and the listing is compared with the intents that went in. Small helpers build one intent of
 * each kind, and another sorts a listing by id so that the checks do not depend on the order of
 * its entries. The last test leaves the disk out and drives the JSON conversion in both
 * directions.
 */
#include "library/intent_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

// The quotes in the last field have to be escaped in JSON, so a round trip of this intent covers
// escaping too.
Intent take(std::string id) {
  return Intent{Intent::Kind::Take, id, id + ".png", "photo \"1\".png"};
}
Intent removal(std::string id) { return Intent{Intent::Kind::Delete, id, "odd name.jpg", ""}; }

std::vector<Intent> intents_of(const IntentJournal::Listing& listing) {
  std::vector<Intent> out;
  for (const auto& e : listing.entries) out.push_back(e.intent);
  std::sort(out.begin(), out.end(), [](const Intent& a, const Intent& b) { return a.id < b.id; });
  return out;
}

TEST(IntentJournalTest, NotesAreListedUntilCleared) {
  TempDir dir;
  IntentJournal journal(dir.path() / ".journal");  // made on first use
  auto a = journal.note(take("a"), false);
  auto b = journal.note(removal("b"), true);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  // clear() takes the value that note() returned, so two notes must not share one: clearing a has
  // to leave b listed.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(intents_of(journal.list()), (std::vector<Intent>{take("a"), removal("b")}));
  journal.clear(*a);
  EXPECT_EQ(intents_of(journal.list()), std::vector<Intent>{removal("b")});
  journal.clear(*b);
  journal.clear(*b);  // already gone: no error
  EXPECT_TRUE(journal.list().entries.empty());
}

TEST(IntentJournalTest, AMissingFolderListsNothing) {
  TempDir dir;
  IntentJournal journal(dir.path() / "none");
  auto listing = journal.list();
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_TRUE(listing.unreadable.empty());
}

// A note whose writing was cut off never became a note: its temporary is removed. A note that
// cannot be read is named and left in place.
TEST(IntentJournalTest, CutOffWritesAreRemovedAndUnreadableNotesNamed) {
  TempDir dir;
  IntentJournal journal(dir.path());
  ASSERT_TRUE(write_file(dir.path() / "x.tmp", "{\"kind\":"));
  // Well-formed JSON without an id or a file name: it is refused for its content, not its syntax.
  ASSERT_TRUE(write_file(dir.path() / "y.json", "{\"kind\":\"take\"}"));
  ASSERT_TRUE(journal.note(take("a"), false));
  auto listing = journal.list();
  EXPECT_EQ(intents_of(listing), std::vector<Intent>{take("a")});
  EXPECT_EQ(listing.unreadable, std::vector<fs::path>{dir.path() / "y.json"});
  EXPECT_FALSE(fs::exists(dir.path() / "x.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "y.json"));
}

TEST(IntentJournalTest, ANoteThatCannotBeWrittenIsAnError) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "file", "x"));
  IntentJournal journal(dir.path() / "file");  // a file where the folder should be
  auto note = journal.note(take("a"), false);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().kind, ErrorKind::NotFound);
}

TEST(IntentJournalTest, NotesReadBackExactly) {
  for (const Intent& i : {take("7f0c"), removal("weird/../id")}) {
    auto back = intent_from_json(intent_to_json(i));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, i);
  }
  // In order: not an object, an unknown kind, a take with nothing beyond id and fileName, and an
  // id that is a number.
  for (const char* bad : {"[]", "{\"kind\":\"move\",\"id\":\"a\",\"fileName\":\"b\"}",
                          "{\"kind\":\"take\",\"id\":\"a\",\"fileName\":\"b\"}",
                          "{\"kind\":\"delete\",\"id\":1,\"fileName\":\"b\"}"})
    EXPECT_FALSE(intent_from_json(bad)) << bad;
}

}  // namespace
}  // namespace tavrin
