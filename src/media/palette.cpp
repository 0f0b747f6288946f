/*
 * Reduces a picture, fed in row by row, to a fixed square grid of RGBA samples and ranks the
 * coarse colours found there. A sink must see begin() first, which fixes the sampled columns, then
 * row() from top to bottom, which fills the grid, and palette() last. The counting and choosing
 * happen in palette_from_samples, which keeps no state and works on a plain sample array.
 */
#include "media/palette.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrin::media {

namespace {

constexpr int kMinDistance = 60;
constexpr unsigned kAlphaThreshold = 128;

std::uint8_t to8(const std::uint8_t* p) {
  // Copied bytewise because `p` need not be aligned for a 16-bit read. Adding 32767 rounds to
  // nearest: 128 gives 0, 129 gives 1, 65535 gives 255.
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
}

// The pixel at `px` as 8-bit RGBA: grey spreads to equal RGB, a missing alpha is opaque.
std::array<std::uint8_t, 4> to_rgba8(const std::uint8_t* px, PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey8:
      return {px[0], px[0], px[0], 255};
    case PixelLayout::GreyAlpha8:
      return {px[0], px[0], px[0], px[1]};
    case PixelLayout::Rgb8:
      return {px[0], px[1], px[2], 255};
    case PixelLayout::Rgba8:
      return {px[0], px[1], px[2], px[3]};
    case PixelLayout::Grey16: {
      std::uint8_t g = to8(px);
      return {g, g, g, 255};
    }
    case PixelLayout::GreyAlpha16: {
      std::uint8_t g = to8(px);
      return {g, g, g, to8(px + 2)};
    }
    case PixelLayout::Rgb16:
      return {to8(px), to8(px + 2), to8(px + 4), 255};
    case PixelLayout::Rgba16:
      return {to8(px), to8(px + 2), to8(px + 4), to8(px + 6)};
  }
  // Alpha 0 makes palette_from_samples skip such a pixel.
  return {0, 0, 0, 0};
}

// Centre of the index-th of kPaletteSample equal cells, below `extent` whenever that is not 0.
// With 64 samples, extent 640 gives 5, 15, up to 635. The product is 64-bit so that large extents
// do not overflow.
std::uint32_t sample_position(std::uint32_t index, std::uint32_t extent) {
  return static_cast<std::uint32_t>((std::uint64_t{index} * 2 + 1) * extent / (2 * kPaletteSample));
}

}  // namespace

bool PaletteSink::begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept {
  height_ = height;
  layout_ = layout;
  next_sample_row_ = 0;
  complete_ = false;
  for (std::uint32_t i = 0; i < kPaletteSample; ++i) columns_[i] = sample_position(i, width);
  if (width == 0 || height == 0) next_sample_row_ = kPaletteSample;  // nothing to sample
  return true;
}

void PaletteSink::row(std::uint32_t y, const std::uint8_t* pixels) noexcept {
  const std::size_t pixel_bytes = channel_count(layout_) * bytes_per_sample(layout_);
  // A loop, since a low picture repeats rows: at height 10, row 0 fills sample rows 0 to 5. A
  // sampled row that is passed over stalls the sink, so complete_ stays false.
  while (next_sample_row_ < kPaletteSample && sample_position(next_sample_row_, height_) == y) {
    auto* out = &samples_[std::size_t{next_sample_row_} * kPaletteSample];
    for (std::uint32_t i = 0; i < kPaletteSample; ++i) {
      out[i] = to_rgba8(pixels + columns_[i] * pixel_bytes, layout_);
    }
    ++next_sample_row_;
  }
  complete_ = next_sample_row_ == kPaletteSample && height_ > 0;
}

std::vector<std::string> PaletteSink::palette(std::size_t n) const {
  if (!complete_) return {};
  return palette_from_samples(samples_.data(), samples_.size(), n);
}

std::vector<std::string> palette_from_samples(const std::array<std::uint8_t, 4>* samples,
                                              std::size_t count, std::size_t n) {
  // Bucket key: 5 bits per channel (the band), 32,768 buckets.
  std::vector<std::uint32_t> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = samples[i];
    if (p[3] < kAlphaThreshold) continue;
    // For example (200, 100, 50) has bands 25, 12, 6 and key 25990, printed later as #CC6434.
    keys.push_back((std::uint32_t{p[0]} >> 3) << 10 | (std::uint32_t{p[1]} >> 3) << 5 |
                   (std::uint32_t{p[2]} >> 3));
  }
  std::sort(keys.begin(), keys.end());
  struct Bucket {
    std::uint32_t key;
    std::uint32_t count;
  };
  std::vector<Bucket> buckets;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    buckets.push_back({keys[i], static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  // Most frequent first; equal counts keep key order, which is as good as any.
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.count > b.count; });

  // Turns a band back into the middle of its eight values: 25 becomes 204.
  auto channel = [](std::uint32_t key, int shift) {
    return static_cast<int>(((key >> shift) & 31u) << 3 | 4u);
  };
  std::vector<std::uint32_t> chosen;
  for (const Bucket& b : buckets) {
    if (chosen.size() >= n) break;
    bool distinct = true;
    for (std::uint32_t other : chosen) {
      int d = std::abs(channel(b.key, 10) - channel(other, 10)) +
              std::abs(channel(b.key, 5) - channel(other, 5)) +
              std::abs(channel(b.key, 0) - channel(other, 0));
      // Channel values differ in steps of 8, so 56 is rejected and 64 is the least distance that
      // passes. A rejected bucket's count is not added to its neighbour's.
      if (d < kMinDistance) {
        distinct = false;
        break;
      }
    }
    if (distinct) chosen.push_back(b.key);
  }
  std::vector<std::string> palette;
  palette.reserve(chosen.size());
  for (std::uint32_t key : chosen) {
    // Exactly seven characters and the terminator, as a channel is at most 252.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", channel(key, 10), channel(key, 5),
                  channel(key, 0));
    palette.emplace_back(text);
  }
  return palette;
}

}  // namespace tavrin::media
