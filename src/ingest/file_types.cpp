#include "ingest/file_types.hpp"

#include "base/text.hpp"

namespace tavrin {

std::map<std::string, AssetType> ext_to_type() {
  return {
      {"jpg", AssetType::Image},
      {"jpeg", AssetType::Image},
      {"png", AssetType::Image},
      {"gif", AssetType::Image},
      {"webp", AssetType::Image},
      {"svg", AssetType::Vector},
      {"mp4", AssetType::Video},
      {"webm", AssetType::Video},
      {"pdf", AssetType::Pdf},
      // Formats cameras, phones and scanners write: HEIF stills (an iPhone's photos), AVIF,
      // TIFF and BMP are decoded like the pictures above; QuickTime, Matroska and AVI clips
      // are videos.
      {"heic", AssetType::Image},
      {"heif", AssetType::Image},
      {"avif", AssetType::Image},
      {"tif", AssetType::Image},
      {"tiff", AssetType::Image},
      {"bmp", AssetType::Image},
      {"mov", AssetType::Video},
      {"mkv", AssetType::Video},
      {"avi", AssetType::Video},
  };
}

std::map<std::string, std::string> ext_to_mime() {
  return {
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},      {"png", "image/png"},
      {"gif", "image/gif"},       {"webp", "image/webp"},      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},       {"webm", "video/webm"},      {"pdf", "application/pdf"},
      {"heic", "image/heic"},     {"heif", "image/heif"},      {"avif", "image/avif"},
      {"tif", "image/tiff"},      {"tiff", "image/tiff"},      {"bmp", "image/bmp"},
      {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
  };
}

std::string mime_for_extension(const std::string& key) {
  auto table = ext_to_mime();
  auto it = table.find(key);
  return it == table.end() ? std::string("application/octet-stream") : it->second;
}

std::string extension_key(const fs::path& path) {
  // std::filesystem's extension() already treats a leading dot as part of the stem (".DS_Store"
  // has none) and takes only the last dot ("archive.tar.gz" → ".gz"); ".." and "." have none.
  std::string ext = path.filename().extension().string();
  if (ext.size() <= 1) return {};
  std::string_view bare = std::string_view(ext).substr(1);
  if (!is_valid_utf8(bare)) return {};
  return unicode_lower(bare);
}

}  // namespace tavrin
