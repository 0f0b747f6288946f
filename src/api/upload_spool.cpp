/*
 * Writes one upload to a temporary file in the inbox and gives it its final name only once
 * complete. restart() opens the file, append() adds chunks and place() renames it; discard()
 * cleans up after failures and on destruction.
 */
#include "api/upload_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/write_all.hpp"
#include "library/layout.hpp"

namespace tavrin::api {

UploadSpool::~UploadSpool() { discard(); }

void UploadSpool::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  size_ = 0;
}

Status UploadSpool::restart(const std::string& name) {
  discard();
  name_ = name;
  temp_ = inbox_ / LibraryLayout::upload_temp_name(name);
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const int err = errno;
    temp_.clear();
    return fail_os(err, "cannot write " + (inbox_ / name).string() + ": ");
  }
  return {};
}

Status UploadSpool::append(std::string_view bytes) {
  if (fd_ < 0) return fail(ErrorKind::Invalid, "no upload file is open");
  if (!write_all(fd_, bytes)) {
    // errno is saved first because the close and unlink in discard() may overwrite it.
    const int err = errno;
    discard();
    return fail_os(err, "cannot write " + (inbox_ / name_).string() + ": ");
  }
  size_ += bytes.size();
  return {};
}

Status UploadSpool::place() {
  if (fd_ < 0) return fail(ErrorKind::Invalid, "no upload file is open");
  // fd_ becomes -1 before the result is examined, so discard() cannot close the descriptor twice
  // even when close fails.
  const int closed = ::close(std::exchange(fd_, -1));
  const fs::path final_path = inbox_ / name_;
  if (closed != 0 || ::rename(temp_.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail_os(err, "cannot write " + final_path.string() + ": ");
  }
  temp_.clear();
  return {};
}

}  // namespace tavrin::api
