// Small pictures written by the tests themselves with the libraries the program links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/raster.hpp"

namespace tavrin::media::testing {

namespace fs = std::filesystem;

using Sample = std::initializer_list<std::uint16_t>;
// A raster of one colour (samples given in the layout's channel order and depth).
Raster solid(std::uint32_t w, std::uint32_t h, PixelLayout layout, Sample sample);
// Sets pixel (x, y), or the rectangle [x0, x1) x [y0, y1), to `sample`.
void put(Raster& r, std::uint32_t x, std::uint32_t y, Sample sample);
void fill(Raster& r, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          Sample sample);
// The samples of pixel (x, y).
std::vector<std::uint16_t> at(const Raster& r, std::uint32_t x, std::uint32_t y);

void write_png(const fs::path& path, const Raster& r, bool interlaced = false);
void write_jpeg(const fs::path& path, const Raster& r, int quality = 95);  // Grey8 or Rgb8
void write_webp(const fs::path& path, const Raster& r);  // Rgb8 or Rgba8, lossless
// Frames of Rgb8 pixels, each drawn at `offsets[i]` (x, y) on a screen of w x h; palette index 0
// of every frame is transparent when `transparent0`.
void write_gif(const fs::path& path, std::uint32_t w, std::uint32_t h,
               const std::vector<Raster>& frames, const std::vector<std::pair<int, int>>& offsets,
               bool transparent0 = false);
void write_animated_webp(const fs::path& path, const std::vector<Raster>& frames);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const fs::path& path);

// Decodes a JPEG written by the program (for checking thumbnails).
Raster read_jpeg(const fs::path& path);

}  // namespace tavrin::media::testing
