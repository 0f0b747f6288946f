// is_plain_file_name: whether a name taken from stored data may be joined to a folder to name a
// file inside it.
//
// Header-only, so the media library, which links nothing of base, can use it too.
// Thread-safety: pure.
#pragma once

#include <string_view>

namespace tavrin {

// True when `name` is one plain path component: not empty, not "." or "..", without a slash or
// a NUL byte. Such a name never leads out of the folder it is joined to.
inline bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace tavrin
