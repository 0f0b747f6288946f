// UploadSpool: the file of one save, written into the inbox as its body arrives, under the hidden
// temporary name the watcher never takes in (LibraryLayout::upload_temp_name), so that a save
// holds at most a chunk of its file in memory, however large the file and however many saves
// arrive at once. The save route renames the temporary to its final name once the body is
// complete; a spool dropped before that removes its temporary.
//
// A crash leaves the temporary without its sidecar beside it, which start-up recovery removes
// (ingest/recovery.hpp): a partial file is never taken in.
//
// Thread-safety: one spool belongs to one save. Its members are blocking (file system calls) and
// are called from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin::api {

class UploadSpool {
 public:
  explicit UploadSpool(fs::path inbox) : inbox_(std::move(inbox)) {}
  ~UploadSpool();  // removes the temporary unless it was placed
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  // Starts the file afresh for the final name `name` (what was written so far is dropped: a
  // later file part replaces an earlier one).
  Status restart(const std::string& name);
  // Appends to the file begun by restart().
  Status append(std::string_view bytes);
  // Closes the file and renames it to its final name in the inbox. Fails, leaving nothing, when
  // the file could not be completed or renamed.
  Status place();

  // The final name given to restart(); empty before.
  const std::string& name() const { return name_; }
  uint64_t size() const { return size_; }

 private:
  void discard();

  fs::path inbox_;
  std::string name_;
  fs::path temp_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace tavrin::api
