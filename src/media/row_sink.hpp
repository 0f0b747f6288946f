// RowSink: the receiving end of a raster decoder. Decoders hand over a picture row by row, top to
// bottom, so that a consumer (thumbnail resampler, palette sampler, collector) never needs the
// whole picture in memory unless it asks for it.
// Thread-safety: a sink is used by one decoder on one thread.
#pragma once

#include <cstdint>

#include "media/raster.hpp"

namespace tavrin::media {

// Samples that a decoded picture may need at most (512 MiB); larger pictures are refused before
// anything of their size is allocated.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

// True when a picture of this size and layout has no zero side and fits kMaxDecodedBytes.
bool decoded_size_allowed(std::uint32_t width, std::uint32_t height, PixelLayout layout);

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once before any row. Returns false to refuse the picture (for instance when the
  // sink cannot allocate what it needs); the decoder then stops and fails.
  virtual bool begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept = 0;
  // Called once per row, y = 0 .. height-1 in order; `pixels` holds `width` pixels in the layout
  // given to begin (16-bit samples native-endian). The pointer is valid only during the call.
  virtual void row(std::uint32_t y, const std::uint8_t* pixels) noexcept = 0;
};

// Hands every call to two sinks.
class TeeSink final : public RowSink {
 public:
  TeeSink(RowSink& a, RowSink& b) : a_(a), b_(b) {}
  bool begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept override {
    return a_.begin(width, height, layout) && b_.begin(width, height, layout);
  }
  void row(std::uint32_t y, const std::uint8_t* pixels) noexcept override {
    a_.row(y, pixels);
    b_.row(y, pixels);
  }

 private:
  RowSink& a_;
  RowSink& b_;
};

// Keeps the whole picture as a Raster.
class RasterSink final : public RowSink {
 public:
  bool begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept override;
  void row(std::uint32_t y, const std::uint8_t* pixels) noexcept override;
  Raster& raster() { return raster_; }

 private:
  Raster raster_;
};

// Feeds every row of an in-memory raster to a sink. Returns false when the sink refuses it or
// the raster's size does not match its pixel buffer.
bool feed_raster(const Raster& raster, RowSink& sink);

}  // namespace tavrin::media
