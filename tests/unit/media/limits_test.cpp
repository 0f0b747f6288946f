// Oversized and hostile raster input is refused before the picture's memory is allocated.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.hpp"
#include "media/raster_decoder.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

// Records whether a decoder accepted the picture's size (asked for it to be received).
struct WatchSink final : RowSink {
  bool began = false;
  bool begin(std::uint32_t, std::uint32_t, PixelLayout) noexcept override {
    began = true;
    // Every announced size is accepted here, so a refusal seen by the tests comes from the decoder
    // and not from the sink.
    return true;
  }
  void row(std::uint32_t, const std::uint8_t*) noexcept override {}
};

// The CRC-32 that PNG uses, computed bit by bit without a table: the register starts as all ones
// and is inverted at the end.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in just when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Rewrites the sides in the frame header of a real 16 x 16 JPEG. That header has no checksum, so
// nothing else has to change, and the compressed data still describes 16 x 16 pixels.
std::vector<std::uint8_t> forged_jpeg(const testing::fs::path& scratch, std::uint16_t w,
                                      std::uint16_t h) {
  testing::write_jpeg(scratch, testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3}));
  auto bytes = testing::read_bytes(scratch);
  // The bound keeps bytes[i + 8], the last byte patched, inside the file.
  for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      // JPEG stores the sides big-endian: 60000 is 0xEA60, written as EA, then 60.
      bytes[i + 5] = static_cast<std::uint8_t>(h >> 8);
      bytes[i + 6] = static_cast<std::uint8_t>(h);
      bytes[i + 7] = static_cast<std::uint8_t>(w >> 8);
      bytes[i + 8] = static_cast<std::uint8_t>(w);
      return bytes;
    }
  }
  ADD_FAILURE() << "no SOF0";
  return bytes;
}

std::vector<std::uint8_t> forged_png(const testing::fs::path& scratch, std::uint32_t w,
                                     std::uint32_t h) {
  testing::write_png(scratch, testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3}));
  auto bytes = testing::read_bytes(scratch);
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ..., CRC over type and data.
  put_be32(&bytes[16], w);
  put_be32(&bytes[20], h);
  // Must follow both size writes. It covers bytes 12 to 28, the 4 of the type and 13 of data; with
  // a stale CRC the file could be refused for its checksum instead of its size.
  put_be32(&bytes[29], crc32(&bytes[12], 17));
  return bytes;
}

std::vector<std::uint8_t> forged_gif(const testing::fs::path& scratch, std::uint16_t w,
                                     std::uint16_t h) {
  testing::write_gif(scratch, 16, 16, {testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3})},
                     {{0, 0}});
  auto bytes = testing::read_bytes(scratch);
  // The logical screen size follows the 6-byte signature, low byte first. The frame keeps its own
  // 16 x 16 size.
  bytes[6] = static_cast<std::uint8_t>(w);
  bytes[7] = static_cast<std::uint8_t>(w >> 8);
  bytes[8] = static_cast<std::uint8_t>(h);
  bytes[9] = static_cast<std::uint8_t>(h >> 8);
  return bytes;
}

std::vector<std::uint8_t> forged_webp(const testing::fs::path& scratch, std::uint32_t w,
                                      std::uint32_t h) {
  testing::write_webp(scratch, testing::solid(16, 16, PixelLayout::Rgb8, {1, 2, 3}));
  auto bytes = testing::read_bytes(scratch);
  // "RIFF" size "WEBP" "VP8L" size, signature 0x2F, then 14-bit width-1 and height-1.
  EXPECT_EQ(std::memcmp(&bytes[12], "VP8L", 4), 0);
  std::uint32_t bits;
  std::memcpy(&bits, &bytes[21], 4);
  // Replaces the low 28 bits and keeps the top 4. Both sides must be 1 to 16384: 16384 - 1 is
  // 0x3FFF, which fills its 14 bits, and a larger width would spill into the height.
  bits = (bits & ~0x0FFFFFFFu) | (w - 1) | ((h - 1) << 14);
  std::memcpy(&bytes[21], &bits, 4);
  return bytes;
}

TEST(Limits, DecodedSizeAllowed) {
  EXPECT_TRUE(decoded_size_allowed(16384, 8192, PixelLayout::Rgba8));  // exactly 512 MiB
  EXPECT_FALSE(decoded_size_allowed(16384, 8193, PixelLayout::Rgba8));
  EXPECT_TRUE(decoded_size_allowed(16384, 16384, PixelLayout::Grey8));
  EXPECT_TRUE(decoded_size_allowed(16384, 16384, PixelLayout::Grey16));
  EXPECT_FALSE(decoded_size_allowed(16384, 16385, PixelLayout::Grey16));
  EXPECT_FALSE(decoded_size_allowed(0, 10, PixelLayout::Rgb8));
  EXPECT_FALSE(decoded_size_allowed(10, 0, PixelLayout::Rgb8));
  // About 2^67 bytes, more than 64 bits can count. In 32-bit arithmetic the product would wrap to
  // 8 and look allowed.
  EXPECT_FALSE(decoded_size_allowed(0xFFFFFFFFu, 0xFFFFFFFFu, PixelLayout::Rgba16));
}

TEST(Limits, ForgedHeadersRefusedBeforeAllocation) {
  TempDir dir;
  struct Case {
    const char* name;
    RasterFormat format;
    std::vector<std::uint8_t> bytes;
  };
  // Scratch names may repeat because each forged file is read back into memory before the next one
  // is written.
  const Case cases[] = {
      {"jpeg 60000x60000", RasterFormat::Jpeg, forged_jpeg(dir / "s.jpg", 60000, 60000)},
      {"png 60000x60000", RasterFormat::Png, forged_png(dir / "s.png", 60000, 60000)},
      {"png 2^31-1 wide", RasterFormat::Png, forged_png(dir / "s.png", 0x7FFFFFFF, 1)},
      {"gif screen 65535x65535", RasterFormat::Gif, forged_gif(dir / "s.gif", 65535, 65535)},
      {"webp 16384x16384", RasterFormat::Webp, forged_webp(dir / "s.webp", 16384, 16384)},
  };
  for (const Case& c : cases) {
    WatchSink sink;
    EXPECT_FALSE(decode_raster_bytes(c.format, c.bytes, sink)) << c.name;
    EXPECT_FALSE(sink.began) << c.name;
  }
}

TEST(Limits, ForgedButAllowedSizesStillFailOnMissingData) {
  // Within the limit the size is accepted, and the missing data is what fails the decode (a GIF or
  // lossless WebP of one colour may legitimately be tiny, so only JPEG and PNG are forged here).
  TempDir dir;
  const std::pair<RasterFormat, std::vector<std::uint8_t>> cases[] = {
      {RasterFormat::Jpeg, forged_jpeg(dir / "s.jpg", 4000, 3000)},
      {RasterFormat::Png, forged_png(dir / "s.png", 4000, 3000)},
  };
  for (const auto& [format, bytes] : cases) {
    WatchSink sink;
    // 4000 x 3000 RGB is 36,000,000 bytes, well under the limit. Whether begin was called is left
    // unchecked, since a decoder may accept the size before it runs out of data.
    EXPECT_FALSE(decode_raster_bytes(format, bytes, sink)) << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace tavrin::media
