// The inbox listing: every file that sits in an inbox, with what becomes of it — waiting (being
// settled, queued, taken in, or waiting to be tried again, as the watcher's board says) or refused
// as it stands (the screening's reason) — names sorted byte-wise. Entries the screening sets
// aside (hidden uploads in progress, temporary files, sidecars, folders) are left out.
//
// Thread-safety: stateless; blocking (lists the folder, an lstat per entry).
#pragma once

#include <cstdint>
#include <vector>

#include "base/fs.hpp"
#include "state/inbox_file.hpp"

namespace tavrin {

class InboxBoard;

// `board` may be null (no watcher: every takeable file just waits). An empty list when the
// folder cannot be listed.
std::vector<InboxFile> list_inbox_files(const fs::path& inbox, const InboxBoard* board);

}  // namespace tavrin
