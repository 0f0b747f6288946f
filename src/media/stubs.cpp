// Placeholder bodies that report "no result" until the decoders land.
#include "media/media.hpp"

namespace tavrin::media {

// svg_thumbnail.cpp defines this function and analyze_svg with the same signatures, so only one of
// the two files can be linked into a program.
std::optional<SvgRenderResult> generate_svg_thumbnail(const std::filesystem::path&,
                                                      const std::filesystem::path&,
                                                      std::string_view) {
  return std::nullopt;
}
std::optional<SvgAnalysis> analyze_svg(const std::filesystem::path&, const std::filesystem::path&,
                                       std::string_view, std::size_t) {
  return std::nullopt;
}
// The arguments are ignored and no file is written; the caller gets the same empty result that
// write_thumbnail returns on failure.
ThumbnailResult generate_pdf_thumbnail(const std::filesystem::path&, const std::filesystem::path&,
                                       std::string_view) {
  return std::nullopt;
}
ThumbnailResult generate_video_thumbnail(const std::filesystem::path&, const std::filesystem::path&,
                                         std::string_view) {
  return std::nullopt;
}

}  // namespace tavrin::media
