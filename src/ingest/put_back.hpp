// Putting a file back into the inbox: used when a file taken out of the inbox could not be
// recorded (by the processor at once, by recovery after a crash). The file goes back under its
// old name when that is free, so that it sits beside its sidecar again; a file that has arrived
// under that name meanwhile is never replaced — the returned file then gets a variant of the name
// ("photo (1a2b3c4d).png", the tag being a short id).
//
// Thread-safety: reentrant; blocking.
#pragma once

#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

// Moves `from` into `inbox` as `name`, or as the first free variant of it. Returns the path it
// now has, or the error of the move.
Result<fs::path> put_back_into_inbox(const fs::path& from, const fs::path& inbox,
                                     const std::string& name, std::string_view tag);

}  // namespace tavrin
