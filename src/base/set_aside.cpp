/*
 * Claims a free name by letting the rename itself refuse a taken one, so no other process can slip
 * in between a check and the move where the file system supports this.
 */
#include "base/set_aside.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace tavrin {

Result<fs::path> set_aside(const fs::path& file, const std::function<fs::path(int)>& name_for) {
  constexpr int kMaxNames = 1000;
  auto failure = [&](int err) {
    return fail_os(err, fmt::format("cannot set aside {}: ", file.string()));
  };
  for (int n = 1; n <= kMaxNames; ++n) {
    fs::path target = name_for(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    int err = errno;
    // With names 1 and 2 taken, the third attempt moves the file.
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS) return failure(err);
    // A file system without the no-replace rename: look first, then rename.
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as a taken name.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), target.c_str()) == 0) return target;
    return failure(errno);
  }
  return fail(ErrorKind::Io,
              fmt::format("cannot set aside {}: every name is taken", file.string()));
}

}  // namespace tavrin
