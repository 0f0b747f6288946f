// PNG decoding with libspng. Non-interlaced pictures are decoded row by row straight into the
// sink; interlaced ones need the whole picture before the first row is final.
#include <spng.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "media/raster_decoder.hpp"

namespace tavrin::media {

namespace {

// Ancillary chunks (text, ICC profiles) are kept in memory by libspng; bound them.
constexpr std::size_t kMaxChunkBytes = 64u << 20;
// Limits all cached chunks together, where the constant above limits a single one.
constexpr std::size_t kMaxChunkCacheBytes = 128u << 20;

// Lets unique_ptr release the context on every early return of decode_png().
struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// `format` tells libspng what to produce and `layout` tells the sink what it receives. Both must
// describe the same bytes per pixel, which decode_png() checks.
struct Plan {
  int format = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  bool swap16 = false;  // samples arrive big-endian and must become native
};

// The output layout keeps what the file stores: grey stays grey, 16 bits stay 16 bits, a palette
// becomes RGB, and a tRNS chunk becomes an alpha channel.
bool plan_for(const spng_ihdr& ihdr, bool trns, Plan& plan) {
  // SPNG_FMT_PNG hands over 16-bit samples in the file's big-endian order, so those plans set
  // swap16. The other 16-bit formats already arrive in host order.
  const bool deep = ihdr.bit_depth == 16;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (deep) {
        plan = trns ? Plan{SPNG_FMT_GA16, PixelLayout::GreyAlpha16, false}
                    : Plan{SPNG_FMT_PNG, PixelLayout::Grey16, true};
      } else {
        // These formats also widen grey of 1, 2 or 4 bits to a full byte, so the sink never sees
        // packed samples.
        plan = trns ? Plan{SPNG_FMT_GA8, PixelLayout::GreyAlpha8, false}
                    : Plan{SPNG_FMT_G8, PixelLayout::Grey8, false};
      }
      return true;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (deep) {
        plan = trns ? Plan{SPNG_FMT_RGBA16, PixelLayout::Rgba16, false}
                    : Plan{SPNG_FMT_PNG, PixelLayout::Rgb16, true};
      } else {
        plan = trns ? Plan{SPNG_FMT_RGBA8, PixelLayout::Rgba8, false}
                    : Plan{SPNG_FMT_RGB8, PixelLayout::Rgb8, false};
      }
      return true;
    case SPNG_COLOR_TYPE_INDEXED:
      plan = trns ? Plan{SPNG_FMT_RGBA8, PixelLayout::Rgba8, false}
                  : Plan{SPNG_FMT_RGB8, PixelLayout::Rgb8, false};
      return true;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      // The file's own format already holds grey and alpha side by side, so only the 16-bit case
      // needs work. tRNS is not consulted, as the alpha channel is already stored.
      plan = deep ? Plan{SPNG_FMT_PNG, PixelLayout::GreyAlpha16, true}
                  : Plan{SPNG_FMT_PNG, PixelLayout::GreyAlpha8, false};
      return true;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      plan = deep ? Plan{SPNG_FMT_RGBA16, PixelLayout::Rgba16, false}
                  : Plan{SPNG_FMT_RGBA8, PixelLayout::Rgba8, false};
      return true;
    default:
      return false;
  }
}

void swap_bytes16(std::uint8_t* data, std::size_t bytes) {
  for (std::size_t i = 0; i + 1 < bytes; i += 2) std::swap(data[i], data[i + 1]);
}

}  // namespace

// Returns false on any failure. A non-interlaced picture may have delivered rows by then, so
// callers must drop what the sink gathered. The file is left open.
bool decode_png(std::FILE* file, RowSink& sink) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return false;
  spng_ctx* c = ctx.get();
  if (spng_set_png_file(c, file) != 0) return false;
  spng_set_chunk_limits(c, kMaxChunkBytes, kMaxChunkCacheBytes);

  spng_ihdr ihdr{};
  if (spng_get_ihdr(c, &ihdr) != 0) return false;
  spng_trns trns{};
  // Any nonzero result, including the usual one for an absent chunk, is treated as no
  // transparency.
  const bool has_trns = spng_get_trns(c, &trns) == 0;
  Plan plan;
  if (!plan_for(ihdr, has_trns, plan)) return false;
  // Checked from the header alone, before any pixel buffer is allocated.
  if (!decoded_size_allowed(ihdr.width, ihdr.height, plan.layout)) return false;

  std::size_t image_bytes = 0;
  if (spng_decoded_image_size(c, plan.format, &image_bytes) != 0) return false;
  const std::size_t row_bytes = image_bytes / ihdr.height;
  // Sinks work out the row length from the layout, so a mismatch would make them read wrong bytes.
  // A picture 100 wide in Rgb8 must have rows of exactly 300.
  if (row_bytes !=
      std::size_t{ihdr.width} * channel_count(plan.layout) * bytes_per_sample(plan.layout)) {
    return false;
  }
  // Without this flag libspng would fill the alpha channel as opaque and ignore the chunk.
  const int flags = has_trns ? SPNG_DECODE_TRNS : 0;

  try {
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
      std::vector<std::uint8_t> line(row_bytes);
      // With no buffer and the progressive flag, this only prepares the decoder; the pixels come
      // from spng_decode_row() below.
      if (spng_decode_image(c, nullptr, 0, plan.format, flags | SPNG_DECODE_PROGRESSIVE) != 0) {
        return false;
      }
      if (!sink.begin(ihdr.width, ihdr.height, plan.layout)) return false;
      for (std::uint32_t y = 0; y < ihdr.height; ++y) {
        int rc = spng_decode_row(c, line.data(), line.size());
        // libspng reports SPNG_EOI together with the last row, which is still valid. On an earlier
        // row it counts as a failure.
        if (rc != 0 && !(rc == SPNG_EOI && y + 1 == ihdr.height)) return false;
        if (plan.swap16) swap_bytes16(line.data(), line.size());
        sink.row(y, line.data());
      }
      return true;
    }
    std::vector<std::uint8_t> image(image_bytes);
    // The sink is begun only after the whole picture has decoded, so a damaged interlaced file
    // never reaches it.
    if (spng_decode_image(c, image.data(), image.size(), plan.format, flags) != 0) return false;
    if (plan.swap16) swap_bytes16(image.data(), image.size());
    if (!sink.begin(ihdr.width, ihdr.height, plan.layout)) return false;
    for (std::uint32_t y = 0; y < ihdr.height; ++y) sink.row(y, image.data() + row_bytes * y);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tavrin::media
