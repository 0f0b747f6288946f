// Thumbnail fitting and writing shared by every kind of asset: the 400 x 400 target box, the
// aspect-keeping fit, the reduction to 8-bit grey or RGB, and the JPEG file.
// Thread-safety: plain functions and single-thread objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "media/lanczos_resizer.hpp"
#include "media/media.hpp"
#include "media/row_sink.hpp"

namespace tavrin::media {

// The target box (round(w*s), round(h*s)), s = min(400/w, 400/h, 1), halves rounded away from
// zero. REQUIRES: w, h > 0.
Size thumbnail_box(std::uint32_t w, std::uint32_t h);

// The size a w x h picture is resized to so that it fits `box` with its aspect ratio kept:
// r = min(box.w / w, box.h / h), (max(1, round(w*r)), max(1, round(h*r))).
Size fit_size(std::uint32_t w, std::uint32_t h, Size box);

// An 8-bit grey (1 channel) or RGB (3 channels) picture ready for the JPEG encoder.
struct ThumbnailImage {
  Size box;  // the target box, which the writers report
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;
  std::vector<std::uint8_t> pixels;
};

// Builds the thumbnail picture from decoded rows. It never refuses a picture (so that a decode
// feeding other sinks carries on); a picture it cannot make (zero side, no memory) shows as no
// result. With `website`, only the first min(h, floor(9w/16)) rows are used.
class ThumbnailSink final : public RowSink {
 public:
  explicit ThumbnailSink(bool website = false) : website_(website) {}
  bool begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept override;
  void row(std::uint32_t y, const std::uint8_t* pixels) noexcept override;
  // The finished picture, or none. Call once, after the decode succeeded.
  std::optional<ThumbnailImage> take();

 private:
  bool website_;
  bool ok_ = false;
  bool identity_ = false;
  std::uint32_t rows_used_ = 0;
  std::uint32_t width_ = 0;
  PixelLayout layout_ = PixelLayout::Rgb8;
  ThumbnailImage image_;
  LanczosResizer resizer_;
};

// Fits and writes a picture held in memory (PDF pages, video frames, SVG renderings). When
// `hash` is given it receives the fitted picture's difference hash, whether or not the file could
// be written.
ThumbnailResult fit_and_write(const Raster& raster, const std::filesystem::path& thumbnails_dir,
                              std::string_view id, std::optional<std::uint64_t>* hash = nullptr);

// The difference hash (perceptual_hash.hpp) of a thumbnail picture.
std::optional<std::uint64_t> thumbnail_hash(const ThumbnailImage& image);

// Encodes the picture at quality 80 and writes `<id>_thumb.jpg` (mode 0666 before the umask,
// truncating an existing file). Returns the box when written; removes a partly written file.
ThumbnailResult write_thumbnail(const ThumbnailImage& image,
                                const std::filesystem::path& thumbnails_dir, std::string_view id);

}  // namespace tavrin::media
