// Placeholder bodies that report "no result" until the decoders land.
#include "media/media.hpp"

namespace tavrin::media {

std::filesystem::path thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                     std::string_view id) {
  return thumbnails_dir / (std::string(id) + "_thumb.jpg");
}

ThumbnailResult generate_thumbnail(const std::filesystem::path&, const std::filesystem::path&,
                                   std::string_view) {
  return std::nullopt;
}
ThumbnailResult generate_website_thumbnail(const std::filesystem::path&,
                                           const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}
std::optional<Size> get_image_dimensions(const std::filesystem::path&) { return std::nullopt; }
std::vector<std::string> extract_dominant_colors(const std::filesystem::path&, std::size_t) {
  return {};
}
std::vector<std::string> extract_dominant_colors_from_image(const Raster&, std::size_t) {
  return {};
}
PictureAnalysis analyze_picture(const std::filesystem::path&, const std::filesystem::path&,
                                std::string_view, bool, std::size_t) {
  return {};
}
std::optional<SvgRenderResult> generate_svg_thumbnail(const std::filesystem::path&,
                                                      const std::filesystem::path&,
                                                      std::string_view) {
  return std::nullopt;
}
std::optional<SvgAnalysis> analyze_svg(const std::filesystem::path&, const std::filesystem::path&,
                                       std::string_view, std::size_t) {
  return std::nullopt;
}
ThumbnailResult generate_pdf_thumbnail(const std::filesystem::path&, const std::filesystem::path&,
                                       std::string_view) {
  return std::nullopt;
}
ThumbnailResult generate_video_thumbnail(const std::filesystem::path&, const std::filesystem::path&,
                                         std::string_view) {
  return std::nullopt;
}

}  // namespace tavrin::media
