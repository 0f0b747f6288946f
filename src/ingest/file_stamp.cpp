/*
 * Flattens one lstat result into plain integers that compare field by field.
 */
#include "ingest/file_stamp.hpp"

#include <sys/stat.h>

namespace tavrin {

FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  FileStamp s;
  // Any lstat failure, such as a folder that may not be searched, gives Missing.
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.kind = S_ISREG(st.st_mode)   ? FileStamp::Kind::Regular
           : S_ISLNK(st.st_mode) ? FileStamp::Kind::Link
                                 : FileStamp::Kind::Other;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  // 2 s and 5 ns become 2,000,000,005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace tavrin
