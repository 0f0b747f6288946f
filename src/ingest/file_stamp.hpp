// FileStamp: what tells one state of a directory entry from another without reading it — its
// kind (regular file, symbolic link, other), inode, size and modification time, as lstat sees
// them (links are not followed). Two stamps of the same path that compare equal mean nothing
// visible has happened to the entry in between, as far as a writer goes: a rename into place
// keeps the inode and the modification time, a write changes the size or the time.
//
// Thread-safety: a plain value; stamp_of() is reentrant.
#pragma once

#include <cstdint>

#include "base/fs.hpp"

namespace tavrin {

struct FileStamp {
  enum class Kind : uint8_t { Missing, Regular, Link, Other };
  Kind kind = Kind::Missing;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;

  bool exists() const { return kind != Kind::Missing; }
  bool operator==(const FileStamp&) const = default;
};

// Blocking (one lstat). Kind Missing when nothing can be seen at `path`.
FileStamp stamp_of(const fs::path& path);

}  // namespace tavrin
