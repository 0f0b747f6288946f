// Dominant-colour extraction: a 64 x 64 nearest-neighbour sample of a picture, a histogram of
// coarse colour buckets, and a greedy choice of well-separated frequent colours.
// Thread-safety: single-thread objects; functions are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/row_sink.hpp"

namespace tavrin::media {

inline constexpr std::uint32_t kPaletteSample = 64;

// Collects the 64 x 64 sample from decoded rows: sample (i, j) takes source pixel
// (floor((2i + 1) * w / 128), floor((2j + 1) * h / 128)), the pixel nearest the centre of its
// cell, so a 64 x 64 picture is sampled unchanged and a smaller one is enlarged.
class PaletteSink final : public RowSink {
 public:
  bool begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept override;
  void row(std::uint32_t y, const std::uint8_t* pixels) noexcept override;
  // The palette of the sampled picture (empty when nothing was sampled).
  std::vector<std::string> palette(std::size_t n) const;

 private:
  std::uint32_t height_ = 0;
  PixelLayout layout_ = PixelLayout::Rgba8;
  std::uint32_t next_sample_row_ = 0;
  bool complete_ = false;
  std::array<std::uint32_t, kPaletteSample> columns_{};
  std::array<std::array<std::uint8_t, 4>, kPaletteSample * kPaletteSample> samples_{};
};

// The palette of RGBA samples: alpha < 128 skipped, buckets (c & 248) | 4, ranked by count,
// each accepted bucket at least 60 (Manhattan) from those accepted before, at most n, "#RRGGBB".
std::vector<std::string> palette_from_samples(const std::array<std::uint8_t, 4>* samples,
                                              std::size_t count, std::size_t n);

}  // namespace tavrin::media
