// Finding the dashboard's files on disk: first in an application bundle's resources, then where
// an installed package puts them, then in a development tree above the executable.
//
// Thread-safety: reentrant.
#pragma once

#include <optional>

#include "base/fs.hpp"

namespace tavrin::api {

// For the running executable (nothing when its path cannot be found).
std::optional<fs::path> find_web_dist();

// For an executable at `exe`:
//   1. <exe's folder>/../Resources/web-dist, when it holds index.html (an application bundle);
//   2. <exe's folder>/../share/tavrin/web-dist, when it holds index.html (installed, e.g. the
//      Debian package's /usr/bin/tavrin and /usr/share/tavrin/web-dist);
//   3. <folder>/packages/web/dist for the executable's folder and up to nine ancestors, nearest
//      first, when it holds index.html (a development tree).
// Logs which one was found, or a warning when none was.
std::optional<fs::path> find_web_dist_from(const fs::path& exe);

}  // namespace tavrin::api
