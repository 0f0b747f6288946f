/*
 * Counts the waiting files of a full listing made without a board, since a board's note changes
 * only a waiting file's reason, not its state.
 */
#include "ingest/inbox_count.hpp"

#include <algorithm>

#include "ingest/inbox_listing.hpp"

namespace tavrin {

uint32_t count_inbox_files(const fs::path& inbox) {
  std::vector<InboxFile> files = list_inbox_files(inbox, nullptr);
  return static_cast<uint32_t>(std::count_if(files.begin(), files.end(), [](const InboxFile& f) {
    return f.state == InboxFile::State::Waiting;
  }));
}

}  // namespace tavrin
