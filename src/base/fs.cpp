/*
 * Reads, compares, moves and writes files through system calls and reports failures as Error
 * values. Each failure goes through fail_os, which picks the kind from the errno value and appends
 * the system's text to the context. Descriptors sit in Fd, so early returns close them.
 * Interrupted reads are retried.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/write_all.hpp"

namespace tavrin {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// "cannot <action> <path>: <reason>", of the kind the system error gives.
std::unexpected<Error> os_failure(std::string_view action, const fs::path& path, int err) {
  return fail_os(err, fmt::format("cannot {} {}: ", action, path.string()));
}

}  // namespace

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// With ENOENT and the context "cannot read a: " the result is of kind NotFound and reads "cannot
// read a: No such file or directory (os error 2)".
std::unexpected<Error> fail_os(int err, std::string_view context) {
  return fail(kind_of_os_error(err), std::string(context) + os_error_text(err));
}

ErrorKind kind_of_os_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Io;
  }
}

Result<std::string> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return os_failure("read", path, errno);
  struct stat st {};
  std::string out;
  // The size is only a hint for the allocation. Reading goes on until end of file, so a file that
  // grows or reports size 0 is still read to its end.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<bool> file_equals(const fs::path& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return os_failure("read", path, errno);
  struct stat st {};
  // A different size settles the answer without reading any content.
  if (::fstat(f.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  char buf[65536];
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("read", path, errno);
    }
    if (n == 0) return at == bytes.size();
    size_t got = static_cast<size_t>(n);
    // The length test comes first, so memcmp cannot run past bytes if the file has grown since
    // fstat. Since at never exceeds bytes.size(), the subtraction cannot wrap.
    if (got > bytes.size() - at || std::memcmp(buf, bytes.data() + at, got) != 0) return false;
    at += got;
  }
}

// True means moved; false means the target exists and both files are left alone. Other failures
// are errors.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
  auto failure = [&](int err) {
    return fail_os(err, fmt::format("cannot move {} to {}: ", from.string(), to.string()));
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // These codes mean the kernel or file system does not offer the no-replace rename, so another
  // way is tried; anything else is a real failure.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return failure(err);
  // A hard link fails with EEXIST when the target name is taken, so this step cannot replace a
  // file either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) return failure(errno);
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  // Only a file system that refuses hard links goes on to the plain rename below.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return failure(err);
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(errno);
  return true;
}

Status write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return os_failure("write", path, errno);
  if (!write_all(f.fd, bytes)) return os_failure("write", path, errno);
  return {};
}

Status atomic_write(const fs::path& path, std::string_view bytes, bool durable) {
  fs::path tmp = path;
  // "config.json" is written as "config.tmp" beside it; staying in the same directory lets rename
  // swap it in. Until then the old file is untouched.
  tmp.replace_extension("tmp");
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return os_failure("write", tmp, errno);
    if (!write_all(f.fd, bytes)) return os_failure("write", tmp, errno);
    // Without this a power loss after the rename can leave an empty or partial file in place of
    // the old one.
    if (durable && ::fsync(f.fd) != 0) return os_failure("flush", tmp, errno);
    // Closed by hand because close can report a late write error, which must stop the rename. The
    // exchange leaves -1 behind, so the destructor does not close the descriptor twice.
    if (::close(std::exchange(f.fd, -1)) != 0) return os_failure("write", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_failure("replace", path, errno);
  return {};
}

}  // namespace tavrin
