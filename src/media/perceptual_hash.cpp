/*
 * Reduces a picture to a 9 x 8 grid of grey sums, then turns neighbouring cells into hash bits.
 * span() fixes which source columns and rows a cell covers, and difference_hash() adds up the
 * pixels in one pass over the rows before it compares cells. difference_hash_of_file() decodes a
 * file and passes its pixels to the same function. No state survives a call.
 */
#include "media/perceptual_hash.hpp"

#include <array>

#include "media/raster_decoder.hpp"

namespace tavrin::media {

namespace {

constexpr unsigned kCols = 9;
constexpr unsigned kRows = 8;

// The first and one-past-last source index a cell covers; never empty, so that a picture
// narrower than the grid still gives every cell a value.
std::pair<std::uint32_t, std::uint32_t> span(unsigned cell, unsigned cells, std::uint32_t size) {
  // The product is formed in 64 bits because cell * size can exceed 32. For size 400 and 9 cells,
  // cell 4 covers 177 up to, but not including, 222.
  std::uint32_t lo = static_cast<std::uint32_t>(std::uint64_t{cell} * size / cells);
  std::uint32_t hi = static_cast<std::uint32_t>(std::uint64_t{cell + 1} * size / cells);
  if (lo >= size) lo = size - 1;
  // For size 4 and 9 cells, cell 1 computes 0 and 0 and is widened to pixel 0, so neighbouring
  // cells may share a pixel.
  if (hi <= lo) hi = lo + 1;
  return {lo, hi};
}

}  // namespace

std::optional<std::uint64_t> difference_hash(std::uint32_t width, std::uint32_t height,
                                             unsigned channels, const std::uint8_t* pixels) {
  if (width == 0 || height == 0 || channels == 0 || channels > 4 || pixels == nullptr)
    return std::nullopt;
  const bool colour = channels >= 3;
  const std::size_t stride = std::size_t{width} * channels;
  // Grey sums per cell, in thousandths for colour pictures.
  std::array<std::uint64_t, kCols * kRows> sum{};
  std::array<std::uint64_t, kCols * kRows> count{};
  std::array<std::pair<std::uint32_t, std::uint32_t>, kCols> xs;
  for (unsigned c = 0; c < kCols; ++c) xs[c] = span(c, kCols, width);
  for (unsigned r = 0; r < kRows; ++r) {
    const auto [y0, y1] = span(r, kRows, height);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = pixels + y * stride;
      for (unsigned c = 0; c < kCols; ++c) {
        std::uint64_t s = 0;
        for (std::uint32_t x = xs[c].first; x < xs[c].second; ++x) {
          const std::uint8_t* p = row + std::size_t{x} * channels;
          // The colour weights add up to 1000, so a grey pixel sums to the same value whether it
          // is stored in one channel or three.
          s += colour ? 299u * p[0] + 587u * p[1] + 114u * p[2] : 1000u * p[0];
        }
        sum[r * kCols + c] += s;
        count[r * kCols + c] += xs[c].second - xs[c].first;
      }
    }
  }
  std::uint64_t hash = 0;
  for (unsigned r = 0; r < kRows; ++r) {
    for (unsigned c = 0; c + 1 < kCols; ++c) {
      // left mean > right mean, compared without division
      const unsigned a = r * kCols + c;
      // Sums 300000 over 2 pixels and 400000 over 4 compare as 1200000 > 800000, giving 1. Equal
      // means give 0.
      const bool brighter = sum[a] * count[a + 1] > sum[a + 1] * count[a];
      hash = (hash << 1) | (brighter ? 1u : 0u);
    }
  }
  return hash;
}

std::optional<std::uint64_t> difference_hash_of_file(const std::filesystem::path& picture) {
  std::optional<Raster> raster = decode_raster(picture);
  if (!raster) return std::nullopt;
  // difference_hash() reads one byte per sample, so 16-bit layouts are turned away here.
  if (bytes_per_sample(raster->layout) != 1) return std::nullopt;
  return difference_hash(raster->width, raster->height, channel_count(raster->layout),
                         raster->pixels.data());
}

}  // namespace tavrin::media
