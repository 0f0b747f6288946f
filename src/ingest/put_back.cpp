/*
 * Tries the wanted name, then variants of it, with a rename that refuses to replace, so no
 * separate check for a free name is needed. An error from the rename ends the search.
 */
#include "ingest/put_back.hpp"

#include <fmt/format.h>

namespace tavrin {

Result<fs::path> put_back_into_inbox(const fs::path& from, const fs::path& inbox,
                                     const std::string& name, std::string_view tag) {
  const fs::path plain(name);
  const std::string stem = plain.stem().string();
  const std::string ext = plain.extension().string();
  tag = tag.substr(0, 8);
  for (int n = 0; n < 100; ++n) {
    std::string candidate = n == 0   ? name
                            : n == 1 ? fmt::format("{} ({}){}", stem, tag, ext)
                                     : fmt::format("{} ({}-{}){}", stem, tag, n, ext);
    fs::path to = inbox / candidate;
    Result<bool> moved = rename_no_replace(from, to);
    if (!moved) return std::unexpected(moved.error());
    // False means the name is taken: photo.png is followed by photo (1a2b3c4d).png, then photo
    // (1a2b3c4d-2).png.
    if (*moved) return to;
  }
  return fail(ErrorKind::Io, "no free name in the inbox for " + name);
}

}  // namespace tavrin
