/*
 * Checks the state and reason the inbox listing gives each file, and how the board feeds it. The
 * listing reads the folder itself, while the board, keyed by file name, supplies what only the
 * watcher's side knows: the phase a file is in or its last failure. The last test drives the board
 * alone and looks at what it logs and at its generation number.
 */
#include "ingest/inbox_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ingest/inbox_board.hpp"
#include "support.hpp"

namespace tavrin {
namespace {

using test::write_text;
using State = InboxFile::State;

}  // namespace

// Declared in tavrin itself, between two unnamed namespaces, because GoogleTest finds PrintTo by
// argument-dependent lookup, which does not see into an unnamed namespace. Without it a failed
// comparison would not print the fields readably.
void PrintTo(const InboxFile& f, std::ostream* os) {
  *os << "{" << f.name << ", " << f.size << ", "
      << (f.state == State::Waiting ? "waiting" : "refused") << ", " << f.reason << "}";
}

namespace {

// Every kind of inbox entry: what the listing says of it, or that it is left out.
TEST(InboxListing, SaysOfEveryFileWhetherItWaitsOrIsRefusedAndWhy) {
  TempDir dir;
  const fs::path in = dir / "inbox";
  fs::create_directory(in);
  write_text(in / "photo.png", "xx");
  write_text(in / "photo.png.meta.json", "{}");  // travels with its file
  write_text(in / "scan.PDF", "x");
  write_text(in / "notes.xyz", "abc");
  write_text(in / "README", "x");
  write_text(in / "empty.jpg", "");
  // In UTF-8 the byte E9 opens a longer sequence that a dot cannot continue, so the listing shows
  // U+FFFD in its place.
  write_text(in / "caf\xE9.png", "x");
  write_text(in / ".upload-1234.png", "x");  // an upload in progress
  write_text(in / "copy.png.tmp", "x");      // a write in progress
  write_text(dir.path() / "outside.png", "x");
  fs::create_symlink(dir.path() / "outside.png", in / "link.png");
  fs::create_directory(in / "folder.png");
  ASSERT_EQ(::mkfifo((in / "pipe.png").c_str(), 0600), 0);

  InboxBoard board;
  board.set_phase("photo.png", InboxBoard::Phase::Processing);

  // The order is part of the expectation: names sort by byte, so the capital R of README comes
  // before every lower-case name. The sidecar, the dot file, the .tmp file and the folder have no
  // row. The link's size is the length of its target path, not the 1 byte of the file it points
  // to.
  const std::vector<InboxFile> want = {
      {"README", 1, State::Refused, "Not a type Tavrin takes in (no extension)"},
      {"caf\uFFFD.png", 1, State::Refused, "The name is not valid UTF-8"},
      {"empty.jpg", 0, State::Refused, "The file is empty"},
      {"link.png", fs::read_symlink(in / "link.png").native().size(), State::Refused,
       "A symbolic link (links are not followed)"},
      {"notes.xyz", 3, State::Refused, "Not a type Tavrin takes in (.xyz)"},
      {"photo.png", 2, State::Waiting, "Being taken in"},
      {"pipe.png", 0, State::Refused, "Not a regular file"},
      {"scan.PDF", 1, State::Waiting, "Waiting to be taken in"},
  };
  EXPECT_EQ(list_inbox_files(in, &board), want);
  EXPECT_EQ(list_inbox_files(in / "missing", &board), std::vector<InboxFile>{});
}

TEST(InboxListing, AWaitingFileSaysWhatItWaitsFor) {
  TempDir dir;
  write_text(dir / "a.png", "x");
  InboxBoard board;
  // Lists the folder afresh on each call, so every check below sees the board as it stands at that
  // moment.
  auto reason = [&] { return list_inbox_files(dir.path(), &board).at(0).reason; };
  EXPECT_EQ(reason(), "Waiting to be taken in");
  board.set_phase("a.png", InboxBoard::Phase::Settling);
  EXPECT_EQ(reason(), "Waiting for the file to stop changing");
  board.set_phase("a.png", InboxBoard::Phase::Writing);
  EXPECT_EQ(reason(), "Waiting for the program writing it to finish");
  board.failed("a.png", "No space left on device");
  EXPECT_EQ(reason(), "Could not be taken in (No space left on device); it will be tried again");
  // Forgetting the name drops the recorded failure too, which brings back the reason of a file the
  // board knows nothing about.
  board.forget("a.png");
  EXPECT_EQ(reason(), "Waiting to be taken in");
}

// A file left in the inbox is logged once per reason, and afresh once its name was forgotten.
TEST(InboxBoard, ReportsEachFileOnceAndMovesTheGenerationOn) {
  test::LogCapture log("tavrin_desktop::watcher");
  InboxBoard board;
  const uint64_t g0 = board.generation();
  board.refused("notes.xyz", "Not a type Tavrin takes in (.xyz)");
  board.refused("notes.xyz", "Not a type Tavrin takes in (.xyz)");
  board.refused(".hidden", "");  // nothing to tell
  board.failed("big.png", "No space left on device");
  board.failed("big.png", "No space left on device");
  board.forget("notes.xyz");
  board.refused("notes.xyz", "Not a type Tavrin takes in (.xyz)");
  // Seven calls give three lines: the repeats and the empty reason add none, and the second
  // notes.xyz line appears only because of the forget before it.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "info Left notes.xyz in the inbox: Not a type Tavrin takes in (.xyz)",
                "info Left big.png in the inbox: Could not take it in; it will be tried again "
                "after a pause",
                "info Left notes.xyz in the inbox: Not a type Tavrin takes in (.xyz)",
            }));
  EXPECT_GT(board.generation(), g0);
}

}  // namespace
}  // namespace tavrin
