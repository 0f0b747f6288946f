// Keeping a file that could not be read: moving it out of the way of a write that would
// otherwise destroy it, under a name that no other file has.
//
// Thread-safety: reentrant. Two callers moving the same file race for it: one succeeds.
#pragma once

#include <functional>

#include "base/fs.hpp"

namespace tavrin {

// Renames `file` to the first of name_for(1), name_for(2), ... that nothing is using yet and
// returns that name; an existing file is never replaced. Fails, leaving `file` where it is, when
// it cannot be moved.
Result<fs::path> set_aside(const fs::path& file, const std::function<fs::path(int)>& name_for);

}  // namespace tavrin
