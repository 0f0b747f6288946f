// Fuzzes one raster decoder (FUZZ_FORMAT) together with the sinks every picture goes through:
// the thumbnail resampler and the palette sampler.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/palette.hpp"
#include "media/raster_decoder.hpp"
#include "media/thumbnail_builder.hpp"

using namespace tavrin::media;

namespace {

// A few bytes can declare a picture of up to 512 MiB (a small frame on a huge GIF screen, a
// deflate stream of zeros), which is then decoded and resampled in full: correct, but seconds of
// work per input under the sanitizers. The fuzzer refuses such sizes to keep exploring; the
// limit itself is covered by the unit tests.
class SmallPictures final : public RowSink {
 public:
  explicit SmallPictures(RowSink& next) : next_(next) {}
  bool begin(std::uint32_t w, std::uint32_t h, PixelLayout layout) noexcept override {
    return std::uint64_t{w} * h <= (1u << 22) && next_.begin(w, h, layout);
  }
  void row(std::uint32_t y, const std::uint8_t* pixels) noexcept override { next_.row(y, pixels); }

 private:
  RowSink& next_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ThumbnailSink thumbnail(/*website=*/size % 2 == 1);
  PaletteSink palette;
  TeeSink both(thumbnail, palette);
  SmallPictures sink(both);
  if (decode_raster_bytes(RasterFormat::FUZZ_FORMAT, std::span(data, size), sink)) {
    (void)thumbnail.take();
    (void)palette.palette(kPaletteSize);
  }
  return 0;
}
