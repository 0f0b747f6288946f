/*
 * Turns rasters into BMP, TIFF and HEIF-family test files in the variants a decoder has to tell
 * apart. BMP files are assembled by hand and returned as bytes, with pixels fetched through
 * rgba_at so that grey, RGB and RGBA rasters take the same path. The TIFF and HEIF writers copy
 * raster rows into buffers for libtiff and libheif, which write the file at the given path. Errors
 * the writers detect are thrown, so a test does not go on with a half-made picture.
 */
#include "format_fixtures.hpp"

#include <libheif/heif.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

namespace tavrin::media::testing {

namespace {

void le16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, and le16 puts the low byte first, so the result does not depend on the host:
// 0xF800 becomes 00 F8 00 00.
void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Brings a pixel to four 8-bit channels. Grey 7 becomes 7, 7, 7, 255, and a layout without alpha
// counts as opaque. Other layouts throw.
std::array<std::uint8_t, 4> rgba_at(const Raster& r, std::uint32_t x, std::uint32_t y) {
  auto s = at(r, x, y);
  switch (r.layout) {
    case PixelLayout::Grey8:
      return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[0]),
              static_cast<std::uint8_t>(s[0]), 255};
    case PixelLayout::Rgb8:
      return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]),
              static_cast<std::uint8_t>(s[2]), 255};
    case PixelLayout::Rgba8:
      return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]),
              static_cast<std::uint8_t>(s[2]), static_cast<std::uint8_t>(s[3])};
    default:
      throw std::invalid_argument("bmp_bytes: layout");
  }
}

}  // namespace

// Works in the order palette, pixel rows, headers, because the headers hold sizes and offsets that
// are known only once the first two exist.
std::vector<std::uint8_t> bmp_bytes(const Raster& r, const BmpOptions& o) {
  const unsigned bpp = o.bpp;
  std::map<std::array<std::uint8_t, 3>, unsigned> index;
  std::vector<std::array<std::uint8_t, 3>> palette;
  // Colours are numbered in order of first appearance: red, blue, red gives the indices 0, 1, 0.
  // Alpha is left out of the key, so pixels that differ only in alpha share an entry.
  if (bpp <= 8) {
    for (std::uint32_t y = 0; y < r.height; ++y)
      for (std::uint32_t x = 0; x < r.width; ++x) {
        auto c = rgba_at(r, x, y);
        std::array<std::uint8_t, 3> key{c[0], c[1], c[2]};
        if (!index.contains(key)) {
          index[key] = static_cast<unsigned>(palette.size());
          palette.push_back(key);
        }
      }
    if (palette.size() > (1u << bpp)) throw std::invalid_argument("bmp_bytes: too many colours");
  }
  // Pixel rows, bottom first unless top-down.
  std::vector<std::uint8_t> pixels;
  // Rows are padded to a multiple of four bytes. Five pixels at 24 bits are 120 bits: (120 + 31) /
  // 32 * 4 gives 16 bytes, of which 15 are used.
  const std::uint32_t stride = (r.width * bpp + 31) / 32 * 4;
  for (std::uint32_t i = 0; i < r.height; ++i) {
    const std::uint32_t y = o.top_down ? i : r.height - 1 - i;
    auto idx = [&](std::uint32_t x) {
      auto c = rgba_at(r, x, y);
      return index.at({c[0], c[1], c[2]});
    };
    // Each run is a count byte and a value byte, so it stops at 255: 300 equal pixels become runs
    // of 255 and 45. Runs do not cross rows. Deeper formats have no palette index, and looking one
    // up would throw.
    if (o.rle) {
      std::uint32_t x = 0;
      while (x < r.width) {
        unsigned v = idx(x);
        std::uint32_t n = 1;
        while (x + n < r.width && n < 255 && idx(x + n) == v) ++n;
        pixels.push_back(static_cast<std::uint8_t>(n));
        // At 4 bits the value byte holds two pixels that alternate over the run, so the index goes
        // into both halves: 3 becomes 0x33.
        pixels.push_back(static_cast<std::uint8_t>(bpp == 4 ? (v << 4 | v) : v));
        x += n;
      }
      // A zero count is an escape: 0 0 ends a row, and 0 1 ends the bitmap after the last one.
      pixels.push_back(0);
      pixels.push_back(i + 1 == r.height ? 1 : 0);
      continue;
    }
    std::vector<std::uint8_t> row(stride, 0);
    for (std::uint32_t x = 0; x < r.width; ++x) {
      auto c = rgba_at(r, x, y);
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const unsigned per = 8 / bpp;
          // The leftmost pixel takes the highest bits. At 4 bits two pixels share a byte: x = 0 is
          // shifted by 4 and x = 1 by 0.
          row[x / per] |= static_cast<std::uint8_t>(idx(x) << (8 - bpp * (x % per + 1)));
          break;
        }
        case 16: {
          // Packs 5 bits of red, 6 of green and 5 of blue. (255, 128, 0) gives 31 << 11 | 32 << 5
          // = 0xFC00, stored as 00 FC.
          const std::uint32_t v = (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3);
          row[2 * x] = static_cast<std::uint8_t>(v);
          row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        case 24:
          // BMP stores blue first, here as in the palette.
          row[3 * x] = c[2];
          row[3 * x + 1] = c[1];
          row[3 * x + 2] = c[0];
          break;
        case 32:  // masks below: A R G B from the top byte down
          row[4 * x] = c[2];
          row[4 * x + 1] = c[1];
          row[4 * x + 2] = c[0];
          row[4 * x + 3] = c[3];
          break;
      }
    }
    pixels.insert(pixels.end(), row.begin(), row.end());
  }

  const bool fields = bpp == 16 || bpp == 32;
  // The 56 bytes are the usual 40 plus four masks of 4 bytes each, so the masks count as part of
  // the header.
  const std::uint32_t info = o.core ? 12 : fields ? 56 : 40;
  const std::uint32_t entry = o.core ? 3 : 4;
  // The core header has no field for the number of colours, so its table must be full: 256 entries
  // at 8 bits. Otherwise only the colours in use are stored.
  const std::uint32_t colours =
      bpp <= 8 ? (o.core ? 1u << bpp : static_cast<std::uint32_t>(palette.size())) : 0;
  // The file header takes 14 bytes, so the pixels of a plain 24-bit picture start at 14 + 40 = 54.
  const std::uint32_t offset = 14 + info + colours * entry;
  std::vector<std::uint8_t> out{'B', 'M'};
  le32(out, offset + static_cast<std::uint32_t>(pixels.size()));
  le32(out, 0);
  le32(out, offset);
  le32(out, info);
  if (o.core) {
    le16(out, r.width);
    le16(out, r.height);
    le16(out, 1);
    le16(out, bpp);
  } else {
    le32(out, r.width);
    // A negative height marks rows stored from the top down; a height of 3 is written as
    // 0xFFFFFFFD.
    le32(out,
         o.top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(r.height)) : r.height);
    le16(out, 1);
    le16(out, bpp);
    // Has to agree with how the rows were built: 1 is RLE with 8 bits, 2 RLE with 4 bits, 3 bit
    // masks, 0 plain.
    le32(out, o.rle ? (bpp == 8 ? 1 : 2) : fields ? 3 : 0);
    le32(out, static_cast<std::uint32_t>(pixels.size()));
    le32(out, 2835);
    le32(out, 2835);
    le32(out, colours);
    le32(out, 0);
    if (bpp == 16) {
      // Red, green, blue, alpha, matching the shifts used for the rows; the zero mask says there
      // is no alpha.
      for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu, 0u}) le32(out, m);
    } else if (bpp == 32) {
      for (std::uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) le32(out, m);
    }
  }
  for (std::uint32_t i = 0; i < colours; ++i) {
    // Entries past the colours in use occur only in the full core table and are filled with black.
    auto c = i < palette.size() ? palette[i] : std::array<std::uint8_t, 3>{0, 0, 0};
    out.push_back(c[2]);
    out.push_back(c[1]);
    out.push_back(c[0]);
    if (!o.core) out.push_back(0);
  }
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// A tile of 0 writes strips; any other value is the side of square tiles.
void write_tiff(const fs::path& path, const Raster& r, int compression, std::uint32_t tile) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) throw std::runtime_error("write_tiff: open");
  const unsigned channels = channel_count(r.layout);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, r.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, r.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8 * bytes_per_sample(r.layout));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  if (r.layout == PixelLayout::Rgba8) {
    // Says that the fourth channel is alpha and that the colours are not multiplied by it.
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const std::size_t stride = r.stride();
  if (tile > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    // The tile size is computed from the tags, so those have to be set first.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(TIFFTileSize(t)));
    const std::size_t bpp = r.bytes_per_pixel();
    for (std::uint32_t ty = 0; ty < r.height; ty += tile)
      for (std::uint32_t tx = 0; tx < r.width; tx += tile) {
        // Tiles are written whole even where they reach past the picture. With a width of 20 and
        // tiles of 16, the second tile gets 4 real columns, and clearing keeps the previous tile's
        // pixels out of the rest.
        std::fill(buf.begin(), buf.end(), 0);
        for (std::uint32_t y = 0; y < tile && ty + y < r.height; ++y) {
          const std::uint32_t n = std::min(tile, r.width - tx);
          std::memcpy(buf.data() + y * tile * bpp, r.pixels.data() + (ty + y) * stride + tx * bpp,
                      n * bpp);
        }
        if (TIFFWriteTile(t, buf.data(), tx, ty, 0, 0) < 0) throw std::runtime_error("tile");
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    // Rows pass through a buffer because libtiff may change the data it is given while encoding,
    // and the raster must stay as it is.
    std::vector<std::uint8_t> line(stride);
    for (std::uint32_t y = 0; y < r.height; ++y) {
      std::memcpy(line.data(), r.pixels.data() + y * stride, stride);
      if (TIFFWriteScanline(t, line.data(), y, 0) < 0) throw std::runtime_error("scanline");
    }
  }
  // Closing writes out the remaining data and the directory, without which the file cannot be
  // read.
  TIFFClose(t);
}

// Takes Rgb8 or Rgba8 only. The encoding is lossy, so decoded pixels are to be compared with a
// tolerance.
void write_heif(const fs::path& path, const Raster& r, HeifCodec codec, int quality) {
  const bool alpha = r.layout == PixelLayout::Rgba8;
  if (r.layout != PixelLayout::Rgb8 && !alpha) throw std::invalid_argument("write_heif: layout");
  heif_image* image = nullptr;
  auto check = [](heif_error e) {
    if (e.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + e.message);
  };
  check(heif_image_create(
      static_cast<int>(r.width), static_cast<int>(r.height), heif_colorspace_RGB,
      alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image));
  check(heif_image_add_plane(image, heif_channel_interleaved, static_cast<int>(r.width),
                             static_cast<int>(r.height), 8));
  int stride = 0;
  // libheif chooses the stride of its plane, which may be wider than a row of pixels, so the rows
  // are copied one at a time.
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (std::uint32_t y = 0; y < r.height; ++y)
    std::memcpy(plane + std::size_t(y) * stride, r.pixels.data() + y * r.stride(), r.stride());
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // Fails, and so throws, when the installed libheif has no encoder for the codec.
  check(heif_context_get_encoder_for_format(
      ctx, codec == HeifCodec::Hevc ? heif_compression_HEVC : heif_compression_AV1, &encoder));
  check(heif_encoder_set_lossy_quality(encoder, quality));
  check(heif_context_encode_image(ctx, image, encoder, nullptr, nullptr));
  check(heif_context_write_to_file(ctx, path.c_str()));
  heif_encoder_release(encoder);
  heif_image_release(image);
  heif_context_free(ctx);
}

}  // namespace tavrin::media::testing
