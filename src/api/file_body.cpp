/*
 * Keeps bytes in a nameless file and reads them back by position. The descriptor opened in create
 * belongs to the FileBody, whose destructor closes it. Reads pass their own offset, so concurrent
 * readers share no file position.
 */
#include "api/file_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/write_all.hpp"

namespace tavrin::api {

std::shared_ptr<const FileBody> FileBody::create(const fs::path& dir, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // No name, so nothing is left behind however the program ends.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  auto body = std::make_shared<const FileBody>(fd, bytes.size());
  // The body already owns fd, so a failed write closes it through the destructor.
  if (!write_all(fd, bytes)) return nullptr;
  return body;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

long FileBody::read_at(uint64_t at, char* out, size_t length) const {
  for (;;) {
    ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::optional<std::string> FileBody::read_all() const {
  std::string out(size_, '\0');
  uint64_t at = 0;
  while (at < size_) {
    long n = read_at(at, out.data() + at, size_ - at);
    // Zero before size_ bytes counts as failure too; otherwise the loop would never end.
    if (n <= 0) return std::nullopt;
    at += static_cast<uint64_t>(n);
  }
  return out;
}

fs::path answer_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value is ignored and the HOME rule applies.
  if (xdg && *xdg == '/') return fs::path(xdg) / "tavrin";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".cache" / "tavrin";
}

}  // namespace tavrin::api
