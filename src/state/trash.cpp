/*
 * Discards a file by trying the trash first and unlinking second, checking for its absence along
 * the way so that a file already gone is not reported as a failure.
 */
#include "state/trash.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace tavrin {
namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::trash");
  return l;
}

bool present(const fs::path& file) {
  struct stat st {};
  // lstat() does not follow links, so a dangling symbolic link still counts as present and can be
  // removed.
  return ::lstat(file.c_str(), &st) == 0;
}

}  // namespace

bool delete_file(const fs::path& file) { return ::unlink(file.c_str()) == 0; }

Discarded discard_file(Trash* trash, const fs::path& file, const std::string& what) {
  if (!present(file)) return Discarded::Missing;
  std::string why = "no trash on this system";
  if (trash) {
    Status moved = trash->move_to_trash(file);
    if (moved) return Discarded::Trashed;
    why = moved.error().message;
    if (!present(file)) return Discarded::Missing;  // gone meanwhile: nothing left to do
  }
  if (delete_file(file)) {
    logger().warn("Could not move {} to the trash ({}): deleted it for good", what, why);
    return Discarded::Deleted;
  }
  // errno still comes from the unlink() in delete_file(); a call placed in between could overwrite
  // it.
  if (errno == ENOENT) return Discarded::Missing;
  logger().error("Could not move {} to the trash ({}) nor delete it: {}", what, why,
                 std::strerror(errno));
  return Discarded::Kept;
}

}  // namespace tavrin
