// Raster: a decoded picture held in memory as interleaved samples.
// Thread-safety: a plain value; distinct objects may be used from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin::media {

// Pixel layouts the raster decoders produce. Samples are interleaved, rows are packed
// (stride = width * channels * bytes per sample), 16-bit samples are native-endian.
enum class PixelLayout : std::uint8_t {
  Grey8,
  GreyAlpha8,
  Rgb8,
  Rgba8,
  Grey16,
  GreyAlpha16,
  Rgb16,
  Rgba16,
};

// Components per pixel (1 to 4) and bytes per component (1 or 2) of a layout.
unsigned channel_count(PixelLayout layout);
unsigned bytes_per_sample(PixelLayout layout);
bool has_alpha(PixelLayout layout);

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> pixels;  // width * height * channels * bytes per sample

  std::size_t bytes_per_pixel() const { return channel_count(layout) * bytes_per_sample(layout); }
  std::size_t stride() const { return std::size_t{width} * bytes_per_pixel(); }
};

}  // namespace tavrin::media
