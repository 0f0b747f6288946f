/*
 * Gathers decoded rows into one buffer, replays a stored picture into another sink, and tests a
 * picture's size against the decode limit.
 */
#include "media/row_sink.hpp"

#include <cstring>
#include <new>

namespace tavrin::media {

bool decoded_size_allowed(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  if (width == 0 || height == 0) return false;
  std::uint64_t bytes =
      std::uint64_t{width} * height * channel_count(layout) * bytes_per_sample(layout);
  // The limit itself passes: 16384 x 8192 in Rgba8 is exactly 512 MiB.
  return bytes <= kMaxDecodedBytes;
}

bool RasterSink::begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept {
  raster_.width = width;
  raster_.height = height;
  raster_.layout = layout;
  try {
    raster_.pixels.assign(raster_.stride() * height, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Needs a successful begin, which sizes the buffer; y is not checked here.
void RasterSink::row(std::uint32_t y, const std::uint8_t* pixels) noexcept {
  std::memcpy(raster_.pixels.data() + raster_.stride() * y, pixels, raster_.stride());
}

bool feed_raster(const Raster& raster, RowSink& sink) {
  std::size_t stride = raster.stride();
  // A mismatch is caught before begin, so the sink sees nothing and no row is read past the
  // buffer.
  if (raster.pixels.size() != stride * raster.height) return false;
  if (!sink.begin(raster.width, raster.height, raster.layout)) return false;
  for (std::uint32_t y = 0; y < raster.height; ++y) sink.row(y, raster.pixels.data() + stride * y);
  return true;
}

}  // namespace tavrin::media
