/*
 * Locates the folder holding the dashboard's index.html, working only from the executable's path.
 * find_web_dist() resolves the running program through /proc and hands it to find_web_dist_from(),
 * which returns the first candidate that has_index() accepts.
 */
#include "api/web_dist.hpp"

#include <system_error>

#include "base/log.hpp"

namespace tavrin::api {

namespace {
spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop");
  return l;
}

bool has_index(const fs::path& dir) {
  std::error_code ec;
  // With the error_code overload a folder that cannot be read counts as having no index instead of
  // throwing.
  bool found = fs::exists(dir / "index.html", ec);
  return found && !ec;
}
}  // namespace

std::optional<fs::path> find_web_dist() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return find_web_dist_from(exe);
}

std::optional<fs::path> find_web_dist_from(const fs::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::path bundled = dir.parent_path() / "Resources" / "web-dist";
    if (has_index(bundled)) {
      logger().info("Found bundled web-dist at {}", bundled.string());
      return bundled;
    }
    fs::path installed = dir.parent_path() / "share" / "tavrin" / "web-dist";
    if (has_index(installed)) {
      logger().info("Found installed web-dist at {}", installed.string());
      return installed;
    }
  }
  fs::path current = dir;
  for (int level = 0; level < 10; ++level) {
    fs::path candidate = current / "packages" / "web" / "dist";
    if (has_index(candidate)) {
      logger().info("Found dev web dist at {}", candidate.string());
      return candidate;
    }
    // For /a/b/exe the loop tries /a/b, /a and /, then stops here because / is its own parent.
    if (!current.has_parent_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  logger().warn("Web dashboard dist not found");
  return std::nullopt;
}

}  // namespace tavrin::api
