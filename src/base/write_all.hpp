// write_all: writes a whole buffer to a file descriptor, resuming after partial writes and
// interrupted calls.
//
// Header-only, so the media library, which links nothing of base, can use it too.
// Thread-safety: reentrant.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tavrin {

// True when every byte was written; false with errno set when a write failed.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tavrin
