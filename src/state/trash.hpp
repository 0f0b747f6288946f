// Trash: where the files of deleted assets go. A deletion from the library should never be beyond
// recovery, so a file is moved to the desktop's trash when the platform has one; the platform's
// backend (the XDG trash through GIO on Linux, the Finder's Trash on macOS) is made by the
// program's assembly and handed to the state, so nothing below it knows the platform.
//
// discard_file() is what the library's deletions call: the trash first, and when there is none
// or it refuses the file (no trash on that volume, no home folder), the file is deleted for good
// and a warning says so — a deletion the user asked for is still carried out.
//
// Thread-safety: implementations must allow move_to_trash() from any thread at once; it blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves `file` into the trash, so it can be restored to where it was. An error (with the
  // reason) when it could not; the file is then where it was.
  virtual Status move_to_trash(const fs::path& file) = 0;
};

// What became of a file given to discard_file().
enum class Discarded : uint8_t {
  Trashed,  // it is in the trash
  Deleted,  // there was no trash, or the trash refused it: deleted for good (logged)
  Missing,  // there was nothing at the path
  Kept,     // it could neither be trashed nor deleted (logged)
};

// Moves `file` to `trash`, or deletes it when `trash` is null or fails. `what` names the file
// in log lines ("the file of asset <id>"). Blocking.
Discarded discard_file(Trash* trash, const fs::path& file, const std::string& what);

// Deletes the file without a trash; what a file that can be made again (a thumbnail) needs.
// True when something was removed. Blocking.
bool delete_file(const fs::path& file);

}  // namespace tavrin
