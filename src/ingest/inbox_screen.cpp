/*
 * Judges an entry by a chain of checks, from the name through lstat, text encoding, type and size
 * to a trial open. The first check that fails settles the verdict and the reason, so an empty file
 * of an unknown type is refused for its type. Only an entry that passes them all is takeable.
 */
#include "ingest/inbox_screen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "ingest/file_types.hpp"

namespace tavrin {
namespace {

Screening refused(std::string reason, uint64_t size) {
  return Screening{Screening::Verdict::Refused, std::move(reason), size};
}

// The extension as the user wrote it, for the sentence; what comes after the last dot.
std::string shown_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives ".gz"; "README", ".png" and "photo." give an empty string, which the caller
  // words as no extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

}  // namespace

bool set_aside_by_name(const std::string& name) {
  return name.empty() || name.starts_with(".") || name.ends_with(".meta.json") ||
         name.ends_with(".tmp");
}

Screening screen_inbox_entry(const fs::path& path) {
  const std::string name = path.filename().native();
  if (set_aside_by_name(name)) return {};
  struct stat st {};
  // A default Screening is Aside with size 0, so a file that vanished since the folder was read is
  // left out, not refused.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  const auto size = static_cast<uint64_t>(st.st_size);
  // lstat describes the link itself, so even a link to a good picture is refused here.
  if (S_ISLNK(st.st_mode)) return refused("A symbolic link (links are not followed)", size);
  if (!S_ISREG(st.st_mode)) return refused("Not a regular file", size);
  if (!is_valid_utf8(name)) return refused("The name is not valid UTF-8", size);
  if (!ext_to_type().contains(extension_key(path))) {
    std::string ext = shown_extension(name);
    return refused(ext.empty() ? "Not a type Tavrin takes in (no extension)"
                               : "Not a type Tavrin takes in (" + ext + ")",
                   size);
  }
  if (size == 0) return refused("The file is empty", size);
  // The entry may have been swapped since the lstat: O_NOFOLLOW makes a link fail to open, and
  // O_NONBLOCK keeps a FIFO without a writer from hanging the call.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return refused(std::string("The file cannot be read (") + std::strerror(errno) + ")", size);
  ::close(fd);
  return Screening{Screening::Verdict::Takeable, "", size};
}

}  // namespace tavrin
