// FileBody: an answer body kept in an unlinked file instead of in memory. A large answer that is
// kept for repeated requests (the whole catalog) lives in the page cache, which the kernel can
// reclaim and which the transports send from (sendfile for HTTP/1.1, reads into DATA frames for
// HTTP/2), rather than in the program's own memory.
//
// Thread-safety: immutable once made; the file closes with the last holder. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace tavrin::api {

class FileBody {
 public:
  // `bytes` written to a new file in `dir` (created when missing) that has no name; nullptr
  // when the file cannot be made or written.
  static std::shared_ptr<const FileBody> create(const fs::path& dir, std::string_view bytes);
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // Up to `length` bytes from `at` into `out`; the number read, or -1 (errno set).
  long read_at(uint64_t at, char* out, size_t length) const;
  // The whole body read back; nullopt when reading fails.
  std::optional<std::string> read_all() const;

 private:
  int fd_;
  uint64_t size_;
};

// Where large answers are kept: $XDG_CACHE_HOME/tavrin, else ~/.cache/tavrin.
fs::path answer_cache_dir();

}  // namespace tavrin::api
