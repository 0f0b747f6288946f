/*
 * Turns the entries of a folder into listed files. The screening decides whether an entry is left
 * out, refused or waiting; for a waiting one the board's note only picks the sentence shown. The
 * result is sorted once the whole folder has been read.
 */
#include "ingest/inbox_listing.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "ingest/inbox_board.hpp"
#include "ingest/inbox_screen.hpp"

namespace tavrin {
namespace {

std::string waiting_reason(const std::optional<InboxBoard::Note>& note) {
  if (note) {
    switch (note->phase) {
      case InboxBoard::Phase::Processing:
        return "Being taken in";
      case InboxBoard::Phase::Retrying:
        return "Could not be taken in (" + note->failure + "); it will be tried again";
      case InboxBoard::Phase::Writing:
        return "Waiting for the program writing it to finish";
      case InboxBoard::Phase::Settling:
        return "Waiting for the file to stop changing";
      // The file was passed over earlier, yet the screening finds it takeable now, so it gets the
      // general sentence below.
      case InboxBoard::Phase::Resting:
        break;
    }
  }
  return "Waiting to be taken in";
}

}  // namespace

std::vector<InboxFile> list_inbox_files(const fs::path& inbox, const InboxBoard* board) {
  struct Named {
    std::string raw;  // the name's bytes, for sorting and for the board
    InboxFile file;
  };
  std::vector<Named> found;
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  // An error opening the folder skips the loop; one while stepping ends it, and the files found so
  // far are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    Screening s = screen_inbox_entry(path);
    if (s.verdict == Screening::Verdict::Aside) continue;
    Named n;
    // The watcher keys the board by these bytes, so the lookup must not use the converted display
    // name.
    n.raw = path.filename().native();
    n.file.name = utf8_lossy(n.raw);
    n.file.size = s.size;
    if (s.verdict == Screening::Verdict::Refused) {
      n.file.state = InboxFile::State::Refused;
      n.file.reason = std::move(s.reason);
    } else {
      n.file.state = InboxFile::State::Waiting;
      n.file.reason = waiting_reason(board ? board->note(n.raw) : std::nullopt);
    }
    found.push_back(std::move(n));
  }
  // Byte order puts capitals first: "B.png" (0x42) comes before "a.png" (0x61).
  std::sort(found.begin(), found.end(),
            [](const Named& a, const Named& b) { return a.raw < b.raw; });
  std::vector<InboxFile> files;
  files.reserve(found.size());
  for (Named& n : found) files.push_back(std::move(n.file));
  return files;
}

}  // namespace tavrin
