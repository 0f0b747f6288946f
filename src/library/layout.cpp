/*
 * Builds library paths by joining the root with the names fixed below, and file names by adding a
 * fixed prefix or suffix. Two static pairs work in both directions: thumbnail_name() with
 * thumbnail_id(), and upload_temp_name() with upload_final_name(). Each pair shares one constant,
 * so what one adds the other strips.
 */
#include "library/layout.hpp"

#include <fmt/format.h>

namespace tavrin {
namespace {

constexpr std::string_view kInbox = "inbox";
constexpr std::string_view kAssets = "assets";
constexpr std::string_view kThumbnails = "thumbnails";
constexpr std::string_view kCatalog = "catalog.json";
constexpr std::string_view kEmbeddings = "embeddings.json";
constexpr std::string_view kThumbnailSuffix = "_thumb.jpg";
constexpr std::string_view kJournal = ".journal";
constexpr std::string_view kUploadPrefix = ".tavrin-save-";

}  // namespace

fs::path LibraryLayout::inbox() const { return root_ / kInbox; }
fs::path LibraryLayout::assets() const { return root_ / kAssets; }
fs::path LibraryLayout::thumbnails() const { return root_ / kThumbnails; }

std::array<fs::path, 3> LibraryLayout::folders() const { return {inbox(), assets(), thumbnails()}; }

fs::path LibraryLayout::catalog() const { return root_ / kCatalog; }
fs::path LibraryLayout::embeddings() const { return root_ / kEmbeddings; }

fs::path LibraryLayout::catalog_set_aside(std::string_view stamp, int n) const {
  // The first name carries no number; n = 2 gives catalog.corrupt-<stamp>-2.json.
  if (n < 2) return root_ / fmt::format("catalog.corrupt-{}.json", stamp);
  return root_ / fmt::format("catalog.corrupt-{}-{}.json", stamp, n);
}

// file_name must be relative, since joining an absolute path would discard the assets folder.
fs::path LibraryLayout::asset_file(std::string_view file_name) const {
  return assets() / file_name;
}

fs::path LibraryLayout::thumbnail(std::string_view id) const {
  return thumbnails() / thumbnail_name(id);
}

std::string LibraryLayout::thumbnail_name(std::string_view id) {
  std::string name(id);
  name += kThumbnailSuffix;
  return name;
}

std::optional<std::string> LibraryLayout::thumbnail_id(std::string_view name) {
  // The suffix has 10 characters, so "a1_thumb.jpg" (12) gives "a1"; the bare suffix is refused
  // because its id would be empty.
  if (name.size() <= kThumbnailSuffix.size() || !name.ends_with(kThumbnailSuffix))
    return std::nullopt;
  return std::string(name.substr(0, name.size() - kThumbnailSuffix.size()));
}

fs::path LibraryLayout::journal() const { return root_ / kJournal; }

std::string LibraryLayout::upload_temp_name(std::string_view name) {
  std::string temp(kUploadPrefix);
  temp += name;
  return temp;
}

std::optional<std::string> LibraryLayout::upload_final_name(std::string_view temp_name) {
  // ".tavrin-save-cat.png" gives "cat.png"; the prefix alone is refused, as no name would remain.
  if (temp_name.size() <= kUploadPrefix.size() || !temp_name.starts_with(kUploadPrefix))
    return std::nullopt;
  return std::string(temp_name.substr(kUploadPrefix.size()));
}

// Joined as plain text because path's / adds no second separator after a root that already ends in
// one.
std::string LibraryLayout::watched_inbox(std::string_view root_text) {
  std::string inbox(root_text);
  inbox += '/';
  inbox += kInbox;
  return inbox;
}

}  // namespace tavrin
