/*
 * Checks the extension tables and the lower-case key taken from a path. One row per extension ties
 * the asset type to the MIME type, and both tables are held against the same rows. The key is
 * empty when a path has no usable extension, and the empty key is in neither table.
 */
#include "ingest/file_types.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(FileTypes, TablesListTheSameExtensions) {
  auto types = ext_to_type();
  auto mimes = ext_to_mime();
  struct Row {
    const char* ext;
    AssetType type;
    const char* mime;
  };
  const Row rows[] = {
      {"jpg", AssetType::Image, "image/jpeg"},       {"jpeg", AssetType::Image, "image/jpeg"},
      {"png", AssetType::Image, "image/png"},        {"gif", AssetType::Image, "image/gif"},
      {"webp", AssetType::Image, "image/webp"},      {"svg", AssetType::Vector, "image/svg+xml"},
      {"mp4", AssetType::Video, "video/mp4"},        {"webm", AssetType::Video, "video/webm"},
      {"pdf", AssetType::Pdf, "application/pdf"},    {"heic", AssetType::Image, "image/heic"},
      {"heif", AssetType::Image, "image/heif"},      {"avif", AssetType::Image, "image/avif"},
      {"tif", AssetType::Image, "image/tiff"},       {"tiff", AssetType::Image, "image/tiff"},
      {"bmp", AssetType::Image, "image/bmp"},        {"mov", AssetType::Video, "video/quicktime"},
      {"mkv", AssetType::Video, "video/x-matroska"}, {"avi", AssetType::Video, "video/x-msvideo"},
  };
  // Equal sizes together with a lookup of each row leave no room for an extra extension in either
  // table.
  EXPECT_EQ(types.size(), std::size(rows));
  EXPECT_EQ(mimes.size(), std::size(rows));
  for (const auto& r : rows) {
    EXPECT_EQ(types.at(r.ext), r.type) << r.ext;
    EXPECT_EQ(mimes.at(r.ext), r.mime) << r.ext;
  }
  // An unknown extension, the empty one included, has no type and falls back to the general binary
  // MIME type.
  for (const char* absent : {"jpe", "jxl", "tga", "flv", "hif", "txt", ""}) {
    EXPECT_FALSE(types.contains(absent)) << absent;
    EXPECT_EQ(mime_for_extension(absent), "application/octet-stream") << absent;
  }
}

TEST(FileTypes, ExtensionKey) {
  // The part after the last dot of the last component counts: archive.tar.gz gives gz, and the dot
  // in dir.d gives nothing. A leading dot starts a name, not an extension, so .DS_Store has none
  // while .hidden.png gives png.
  const std::pair<const char*, const char*> cases[] = {
      {"/in/photo.JPG", "jpg"},
      {"/in/photo.Png", "png"},
      {"drawing.svg", "svg"},
      {"/in/archive.tar.gz", "gz"},
      {"/in/README", ""},
      {"/in/.DS_Store", ""},
      {"/in/.hidden.png", "png"},
      {"/in/trailing.", ""},
      {"/in/dir.d/file", ""},
      {"/in/CAF\xC3\x89.\xC3\x89XT", "\xC3\xA9xt"},  // full Unicode lower-casing
      {"/in/odd.p\xFFg", ""},                        // not UTF-8
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(extension_key(path), key) << path;
}

}  // namespace
}  // namespace tavrin
