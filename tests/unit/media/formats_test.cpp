// HEIC, AVIF, TIFF and BMP: each decodes to the picture it holds (size, orientation, colours,
// grey and alpha kept), huge announced sizes are refused before the picture is allocated, and
// damaged files fail cleanly without a thumbnail.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <functional>

#include "format_fixtures.hpp"
#include "media/media.hpp"
#include "media/raster_decoder.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

using testing::fs::path;

// 120 x 80: a green band over the top quarter, then red on the left three quarters and blue on
// the right. Red is the most frequent colour, then green, then blue; the band and the sides
// show a flipped or mirrored decode.
Raster flag(PixelLayout layout) {
  if (layout == PixelLayout::Rgba8) {
    Raster r = testing::solid(120, 80, layout, {0, 255, 0, 255});
    testing::fill(r, 0, 20, 90, 80, {255, 0, 0, 255});
    testing::fill(r, 90, 20, 120, 80, {0, 0, 255, 255});
    return r;
  }
  Raster r = testing::solid(120, 80, layout, {0, 255, 0});
  testing::fill(r, 0, 20, 90, 80, {255, 0, 0});
  testing::fill(r, 90, 20, 120, 80, {0, 0, 255});
  return r;
}

// The same layout in greys: 200 on top, 30 bottom left, 120 bottom right.
Raster grey_flag() {
  Raster r = testing::solid(120, 80, PixelLayout::Grey8, {200});
  testing::fill(r, 0, 20, 90, 80, {30});
  testing::fill(r, 90, 20, 120, 80, {120});
  return r;
}

struct Made {
  const char* name;  // file name; its extension picks the decoder
  std::function<void(const path&)> write;
  bool grey = false;
  int tolerance = 0;  // lossy codecs
};

std::vector<Made> fixtures() {
  using testing::BmpOptions;
  auto bmp = [](Raster r, BmpOptions o) {
    return
        [r = std::move(r), o](const path& p) { testing::write_bytes(p, testing::bmp_bytes(r, o)); };
  };
  auto tiff = [](Raster r, int compression, std::uint32_t tile = 0) {
    return [r = std::move(r), compression, tile](const path& p) {
      testing::write_tiff(p, r, compression, tile);
    };
  };
  auto heif = [](Raster r, testing::HeifCodec codec) {
    return [r = std::move(r), codec](const path& p) { testing::write_heif(p, r, codec, 92); };
  };
  const Raster rgb = flag(PixelLayout::Rgb8);
  const Raster rgba = flag(PixelLayout::Rgba8);
  return {
      {"photo.heic", heif(rgb, testing::HeifCodec::Hevc), false, 24},
      {"alpha.HEIF", heif(rgba, testing::HeifCodec::Hevc), false, 24},
      {"photo.avif", heif(rgb, testing::HeifCodec::Av1), false, 24},
      {"scan.tif", tiff(rgb, COMPRESSION_LZW)},
      {"plain.tiff", tiff(rgb, COMPRESSION_NONE)},
      {"tiled.tif", tiff(rgb, COMPRESSION_ADOBE_DEFLATE, 32)},
      {"alpha.tif", tiff(rgba, COMPRESSION_PACKBITS)},
      {"grey.tif", tiff(grey_flag(), COMPRESSION_LZW), true},
      {"b24.bmp", bmp(rgb, {.bpp = 24})},
      {"b24-top-down.bmp", bmp(rgb, {.bpp = 24, .top_down = true})},
      {"b32-alpha.bmp", bmp(rgba, {.bpp = 32})},
      {"b16.bmp", bmp(rgb, {.bpp = 16, .top_down = true})},
      {"b8.bmp", bmp(rgb, {.bpp = 8})},
      {"b8-rle.bmp", bmp(rgb, {.bpp = 8, .rle = true})},
      {"b4.bmp", bmp(rgb, {.bpp = 4})},
      {"b4-rle.bmp", bmp(rgb, {.bpp = 4, .rle = true})},
      {"b1-grey.bmp", bmp(testing::solid(120, 80, PixelLayout::Grey8, {0}), {.bpp = 1})},
      {"core.BMP", bmp(rgb, {.bpp = 8, .core = true})},
      {"grey8.bmp", bmp(grey_flag(), {.bpp = 8}), true},
  };
}

void expect_near(const std::vector<std::uint16_t>& got, std::vector<std::uint16_t> want,
                 int tolerance, const char* where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance + 12) << where << " channel " << i;  // + JPEG's loss
  }
}

TEST(Formats, DecodeToThumbnailDimensionsAndPalette) {
  TempDir dir;
  for (const Made& m : fixtures()) {
    SCOPED_TRACE(m.name);
    const path source = dir / m.name;
    m.write(source);
    PictureAnalysis a = analyze_picture(source, dir.path(), "t");
    ASSERT_EQ(a.dimensions, Size(120, 80));
    ASSERT_EQ(a.thumbnail, Size(120, 80));
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "t"));
    ASSERT_EQ(Size(thumb.width, thumb.height), Size(120, 80));
    if (std::string(m.name) == "b1-grey.bmp") {
      EXPECT_EQ(thumb.layout, PixelLayout::Grey8);
      EXPECT_EQ(a.palette, std::vector<std::string>{"#040404"});
      continue;
    }
    if (m.grey) {
      EXPECT_EQ(thumb.layout, PixelLayout::Grey8) << "a grey picture stays grey";
      expect_near(testing::at(thumb, 60, 5), {200}, m.tolerance, "top");
      expect_near(testing::at(thumb, 30, 60), {30}, m.tolerance, "bottom left");
      expect_near(testing::at(thumb, 110, 60), {120}, m.tolerance, "bottom right");
      EXPECT_EQ(a.palette, (std::vector<std::string>{"#1C1C1C", "#CCCCCC", "#7C7C7C"}));
      continue;
    }
    EXPECT_EQ(thumb.layout, PixelLayout::Rgb8);
    expect_near(testing::at(thumb, 60, 5), {0, 255, 0}, m.tolerance, "top");
    expect_near(testing::at(thumb, 30, 60), {255, 0, 0}, m.tolerance, "bottom left");
    expect_near(testing::at(thumb, 110, 60), {0, 0, 255}, m.tolerance, "bottom right");
    ASSERT_GE(a.palette.size(), 3u);
    // Lossy codecs may add a few edge shades after the three colours.
    EXPECT_EQ(std::vector<std::string>(a.palette.begin(), a.palette.begin() + 3),
              (std::vector<std::string>{"#FC0404", "#04FC04", "#0404FC"}));
    if (m.tolerance == 0) EXPECT_EQ(a.palette.size(), 3u);
  }
}

TEST(Formats, AlphaIsKept) {
  // Half-transparent pixels (alpha 100) are left out of the palette: only an opaque green band
  // remains. Alpha that the decoder dropped would bring red and blue back.
  TempDir dir;
  Raster r = flag(PixelLayout::Rgba8);
  testing::fill(r, 0, 20, 120, 80, {255, 0, 0, 100});
  const std::pair<const char*, std::function<void(const path&)>> cases[] = {
      {"a.tif", [&](const path& p) { testing::write_tiff(p, r, COMPRESSION_LZW); }},
      {"a.bmp",
       [&](const path& p) { testing::write_bytes(p, testing::bmp_bytes(r, {.bpp = 32})); }},
      {"a.heic", [&](const path& p) { testing::write_heif(p, r, testing::HeifCodec::Hevc, 92); }},
      {"a.avif", [&](const path& p) { testing::write_heif(p, r, testing::HeifCodec::Av1, 92); }},
  };
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    write(dir / name);
    // Without its alpha the red area, the largest, would come first.
    auto palette = extract_dominant_colors(dir / name, kPaletteSize);
    ASSERT_FALSE(palette.empty());
    EXPECT_EQ(palette[0], "#04FC04");
  }
}

// Records whether a decoder handed the picture over (asked the sink to receive it).
struct WatchSink final : RowSink {
  bool began = false;
  bool begin(std::uint32_t, std::uint32_t, PixelLayout) noexcept override {
    began = true;
    return true;
  }
  void row(std::uint32_t, const std::uint8_t*) noexcept override {}
};

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A small HEIF file whose image-size boxes ("ispe", one per item) announce w x h.
std::vector<std::uint8_t> forged_heif(const path& scratch, testing::HeifCodec codec,
                                      std::uint32_t w, std::uint32_t h) {
  testing::write_heif(scratch, testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3}), codec);
  auto bytes = testing::read_bytes(scratch);
  int found = 0;
  for (std::size_t i = 4; i + 16 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], "ispe", 4) == 0) {  // type, version and flags, width, height
      put_be32(&bytes[i + 8], w);
      put_be32(&bytes[i + 12], h);
      ++found;
    }
  }
  EXPECT_GT(found, 0) << "no ispe box";
  return bytes;
}

// A small TIFF whose first directory announces w x h.
std::vector<std::uint8_t> forged_tiff(const path& scratch, std::uint32_t w, std::uint32_t h) {
  testing::write_tiff(scratch, testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3}),
                      COMPRESSION_NONE);
  auto bytes = testing::read_bytes(scratch);
  // Little-endian header "II*\0", then the directory: entry count, entries of 12 bytes (tag,
  // type, count, value). Width and length are rewritten as LONG values.
  std::uint32_t ifd;
  std::memcpy(&ifd, &bytes[4], 4);
  std::uint16_t count;
  std::memcpy(&count, &bytes[ifd], 2);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint8_t* e = &bytes[ifd + 2 + 12 * i];
    std::uint16_t tag;
    std::memcpy(&tag, e, 2);
    if (tag != TIFFTAG_IMAGEWIDTH && tag != TIFFTAG_IMAGELENGTH) continue;
    const std::uint16_t type = TIFF_LONG;
    const std::uint32_t value = tag == TIFFTAG_IMAGEWIDTH ? w : h;
    std::memcpy(e + 2, &type, 2);
    std::memcpy(e + 8, &value, 4);
  }
  return bytes;
}

std::vector<std::uint8_t> forged_bmp(std::uint32_t w, std::uint32_t h, unsigned bpp, bool rle) {
  auto bytes = testing::bmp_bytes(testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3}),
                                  {.bpp = bpp, .rle = rle});
  std::memcpy(&bytes[18], &w, 4);
  std::memcpy(&bytes[22], &h, 4);
  return bytes;
}

TEST(Formats, HugeAnnouncedPicturesRefusedBeforeAllocation) {
  TempDir dir;
  struct Case {
    const char* name;
    RasterFormat format;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      // 20000 x 20000 RGB needs 1.1 GiB: within libheif's own side limit, refused by ours.
      {"heic 20000x20000", RasterFormat::Heif,
       forged_heif(dir / "s.heic", testing::HeifCodec::Hevc, 20000, 20000)},
      {"avif 20000x20000", RasterFormat::Heif,
       forged_heif(dir / "s.avif", testing::HeifCodec::Av1, 20000, 20000)},
      {"heic 60000x60000", RasterFormat::Heif,
       forged_heif(dir / "s.heic", testing::HeifCodec::Hevc, 60000, 60000)},
      {"tiff 60000x60000", RasterFormat::Tiff, forged_tiff(dir / "s.tif", 60000, 60000)},
      {"tiff 2^32-1 wide", RasterFormat::Tiff, forged_tiff(dir / "s.tif", 0xFFFFFFFFu, 1)},
      {"bmp 60000x60000", RasterFormat::Bmp, forged_bmp(60000, 60000, 24, false)},
      {"bmp rle 30000x30000", RasterFormat::Bmp, forged_bmp(30000, 30000, 8, true)},
      {"bmp 2^31-1 wide", RasterFormat::Bmp, forged_bmp(0x7FFFFFFF, 1, 24, false)},
  };
  for (const Case& c : cases) {
    WatchSink sink;
    EXPECT_FALSE(decode_raster_bytes(c.format, c.bytes, sink)) << c.name;
    EXPECT_FALSE(sink.began) << c.name;
  }
}

TEST(Formats, AllowedSizeWithoutItsDataFails) {
  // An uncompressed BMP whose rows are not in the file is refused from its length alone.
  WatchSink sink;
  EXPECT_FALSE(decode_raster_bytes(RasterFormat::Bmp, forged_bmp(4000, 3000, 24, false), sink));
  EXPECT_FALSE(sink.began);
  TempDir dir;
  WatchSink tiff;
  EXPECT_FALSE(
      decode_raster_bytes(RasterFormat::Tiff, forged_tiff(dir / "s.tif", 4000, 3000), tiff));
}

TEST(Formats, DamagedFilesFailCleanly) {
  TempDir dir;
  for (const Made& m : fixtures()) {
    SCOPED_TRACE(m.name);
    const path good = dir / m.name;
    m.write(good);
    const auto bytes = testing::read_bytes(good);
    struct Damage {
      const char* what;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> flipped = bytes;
    for (std::size_t i = bytes.size() / 3; i < bytes.size(); i += 7) flipped[i] ^= 0x5A;
    const Damage damages[] = {
        {"truncated to half", {bytes.begin(), bytes.begin() + bytes.size() / 2}},
        {"only the first 40 bytes", {bytes.begin(), bytes.begin() + 40}},
        {"empty", {}},
        {"scrambled tail", flipped},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      const path bad = dir / (std::string("bad-") + m.name);
      testing::write_bytes(bad, d.bytes);
      std::error_code ec;
      std::filesystem::remove(thumbnail_path(dir.path(), "bad"), ec);
      PictureAnalysis a = analyze_picture(bad, dir.path(), "bad");
      if (std::string(d.what) == "scrambled tail") {
        // Damage inside compressed or raw samples may still decode to a (wrong) picture; what
        // matters is that it ends, cleanly, with a consistent answer.
        EXPECT_EQ(a.dimensions.has_value(), a.thumbnail.has_value());
        continue;
      }
      EXPECT_FALSE(a.dimensions);
      EXPECT_FALSE(a.thumbnail);
      EXPECT_TRUE(a.palette.empty());
      EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "bad")));
    }
  }
}

TEST(Formats, HostileBmpFields) {
  // Hand-made oddities: each must decode to the stated result or fail, never read outside the
  // file or the palette.
  const Raster small = testing::solid(4, 2, PixelLayout::Rgb8, {10, 20, 30});
  auto base = testing::bmp_bytes(small, {.bpp = 8});  // one palette entry (10, 20, 30)
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    bool decodes;
  };
  const Case cases[] = {
      {"index past the palette gives black", [](auto& b) { b[b.size() - 8] = 200; }, true},
      {"palette count past the pixel offset",
       [](auto& b) {
         std::uint32_t n = 256;
         std::memcpy(&b[46], &n, 4);
       },
       true},
      {"pixel offset past the end",
       [](auto& b) {
         std::uint32_t o = 1u << 30;
         std::memcpy(&b[10], &o, 4);
       },
       false},
      {"pixel offset inside the header",
       [](auto& b) {
         std::uint32_t o = 20;
         std::memcpy(&b[10], &o, 4);
       },
       false},
      {"zero width",
       [](auto& b) {
         std::uint32_t w = 0;
         std::memcpy(&b[18], &w, 4);
       },
       false},
      {"negative width",
       [](auto& b) {
         std::int32_t w = -4;
         std::memcpy(&b[18], &w, 4);
       },
       false},
      {"height INT32_MIN",
       [](auto& b) {
         std::int32_t h = INT32_MIN;
         std::memcpy(&b[22], &h, 4);
       },
       false},
      {"bit count 7", [](auto& b) { b[28] = 7; }, false},
      {"embedded JPEG", [](auto& b) { b[30] = 4; }, false},
      {"unknown header size", [](auto& b) { b[14] = 41; }, false},
      {"top-down RLE",
       [](auto& b) {
         std::int32_t h = -2;
         std::memcpy(&b[22], &h, 4);
         b[30] = 1;
       },
       false},
  };
  for (const Case& c : cases) {
    auto bytes = base;
    c.edit(bytes);
    RasterSink sink;
    EXPECT_EQ(decode_raster_bytes(RasterFormat::Bmp, bytes, sink), c.decodes) << c.what;
  }
  // The index past the palette: byte size-8 is the first pixel of the first stored row, the
  // picture's bottom row; that pixel is black, its neighbour keeps the palette's colour.
  auto bytes = base;
  bytes[bytes.size() - 8] = 200;
  RasterSink sink;
  ASSERT_TRUE(decode_raster_bytes(RasterFormat::Bmp, bytes, sink));
  EXPECT_EQ(testing::at(sink.raster(), 0, 1), (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_EQ(testing::at(sink.raster(), 1, 1), (std::vector<std::uint16_t>{10, 20, 30}));
  EXPECT_EQ(testing::at(sink.raster(), 0, 0), (std::vector<std::uint16_t>{10, 20, 30}));
}

TEST(Formats, RleDeltasAndAbsoluteRuns) {
  // A 6 x 2 RLE8 picture by hand: bottom row "absolute run of 3 (1,2,1), run of 3 of 2";
  // top row "delta 2 right, run of 2 of 1, end of picture". Skipped pixels keep index 0.
  std::vector<std::uint8_t> rle = {0, 3, 1, 2, 1, 0, 3, 2, 0, 0, 0, 2, 2, 0, 2, 1, 0, 1};
  Raster small = testing::solid(6, 2, PixelLayout::Rgb8, {0, 0, 0});
  testing::fill(small, 1, 0, 2, 1, {255, 0, 0});
  testing::fill(small, 2, 0, 3, 1, {0, 0, 255});
  auto bytes = testing::bmp_bytes(small, {.bpp = 8});  // palette: black, red, blue
  const std::uint32_t offset = 14 + 40 + 3 * 4;
  bytes.resize(offset);
  bytes.insert(bytes.end(), rle.begin(), rle.end());
  bytes[30] = 1;  // RLE8
  RasterSink sink;
  ASSERT_TRUE(decode_raster_bytes(RasterFormat::Bmp, bytes, sink));
  const Raster& r = sink.raster();
  const std::vector<std::uint16_t> k{0, 0, 0}, red{255, 0, 0}, blue{0, 0, 255};
  const std::vector<std::vector<std::uint16_t>> top{k, k, red, red, k, k};
  const std::vector<std::vector<std::uint16_t>> bottom{red, blue, red, blue, blue, blue};
  for (std::uint32_t x = 0; x < 6; ++x) {
    EXPECT_EQ(testing::at(r, x, 0), top[x]) << x;
    EXPECT_EQ(testing::at(r, x, 1), bottom[x]) << x;
  }
  // The same stream cut before its end-of-picture marker, rows still missing: a failure.
  bytes.resize(bytes.size() - 8);
  RasterSink cut;
  EXPECT_FALSE(decode_raster_bytes(RasterFormat::Bmp, bytes, cut));
}

}  // namespace
}  // namespace tavrin::media
