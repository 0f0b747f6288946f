// Pictures in the formats cameras, phones and scanners write (BMP, TIFF, HEIC, AVIF), written by
// the tests themselves: BMP by hand, TIFF with libtiff, HEIC and AVIF with libheif's encoders.
#pragma once

#include <cstdint>
#include <vector>

#include "fixtures.hpp"

namespace tavrin::media::testing {

struct BmpOptions {
  unsigned bpp = 24;      // 1, 4, 8 (palette), 16 (RGB 565 bit fields), 24, 32 (RGBA bit fields)
  bool top_down = false;  // a negative height: rows stored top first
  bool rle = false;       // RLE8 or RLE4 (bpp 8 or 4): runs only, one per change of index
  bool core = false;      // the OS/2 1.x 12-byte header (bpp 1, 4, 8 or 24)
};
// Rgb8 or Rgba8 (32 bpp keeps alpha), or Grey8 (a grey palette). Palette pictures take their
// palette from the raster's distinct colours (at most 2^bpp).
std::vector<std::uint8_t> bmp_bytes(const Raster& r, const BmpOptions& options);

// Grey8, Rgb8, Rgba8 (unassociated alpha) or Rgb16; compression as libtiff numbers it
// (COMPRESSION_NONE, _LZW, _ADOBE_DEFLATE, _PACKBITS); `tile` > 0 writes tiles of that side.
void write_tiff(const fs::path& path, const Raster& r, int compression, std::uint32_t tile = 0);

// Rgb8 or Rgba8, through libheif: HEVC (HEIC) or AV1 (AVIF) at the given quality.
enum class HeifCodec { Hevc, Av1 };
void write_heif(const fs::path& path, const Raster& r, HeifCodec codec, int quality = 90);

}  // namespace tavrin::media::testing
