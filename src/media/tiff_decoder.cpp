// TIFF decoding with libtiff: the first picture of the file, whatever its compression and
// photometric interpretation, through libtiff's RGBA reader, which also applies the picture's
// orientation. Grey pictures stay grey; pictures with an extra (alpha) sample keep it.
//
// The stream is read through callbacks so that a file in memory decodes like one on disk.
// libtiff's messages go to a handler of this handle that drops them (nothing is printed), and
// an error stops the decode. Warnings (unknown tags, odd but readable fields) do not.
#include <tiffio.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "media/raster_decoder.hpp"

namespace tavrin::media {

namespace {

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
  if (size <= 0) return 0;
  return static_cast<tmsize_t>(
      std::fread(buf, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(h)));
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<std::FILE*>(h);
  if (off > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
  if (fseeko(f, static_cast<off_t>(off), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(ftello(f));
}
int close_proc(thandle_t) { return 0; }  // the caller owns the stream
toff_t size_proc(thandle_t h) {
  auto* f = static_cast<std::FILE*>(h);
  const off_t here = ftello(f);
  if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(f);
  fseeko(f, here, SEEK_SET);
  return end < 0 ? 0 : static_cast<toff_t>(end);
}
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Returning 1 keeps libtiff's process-wide handlers (which print) out of it.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

bool decode_tiff(std::FILE* file, RowSink& sink) {
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return false;
  // No single buffer of libtiff's own (a strip, a tile, a tag's values) may exceed what a whole
  // picture is allowed.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxDecodedBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
  // "m": never map the file; the stream may be a file in memory.
  std::unique_ptr<TIFF, TiffClose> tif(
      TIFFClientOpenExt("picture", "rm", file, read_proc, write_proc, seek_proc, close_proc,
                        size_proc, map_proc, unmap_proc, options.get()));
  if (!tif) return false;
  TIFF* t = tif.get();

  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h)) {
    return false;
  }
  // The RGBA reader fills one 32-bit word per pixel, whatever the output layout.
  if (!decoded_size_allowed(w, h, PixelLayout::Rgba8)) return false;
  char message[1024];
  if (!TIFFRGBAImageOK(t, message)) return false;

  std::uint16_t photometric = 0;
  std::uint16_t samples = 1;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool grey =
      (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
      samples - extra_count == 1;
  const bool alpha = extra_count > 0;
  // The RGBA reader premultiplies unassociated alpha; the colours as stored are wanted (a
  // transparent pixel keeps its colour, as in every other format), so that is undone below.
  const bool unpremultiply = alpha && extra != nullptr && extra[0] == EXTRASAMPLE_UNASSALPHA;
  const PixelLayout layout = grey ? (alpha ? PixelLayout::GreyAlpha8 : PixelLayout::Grey8)
                                  : (alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);

  try {
    std::vector<std::uint32_t> pixels(std::size_t{w} * h);
    if (!TIFFReadRGBAImageOriented(t, w, h, pixels.data(), ORIENTATION_TOPLEFT,
                                   /*stop_on_error=*/1)) {
      return false;
    }
    const unsigned channels = channel_count(layout);
    std::vector<std::uint8_t> line(std::size_t{w} * channels);
    if (!sink.begin(w, h, layout)) return false;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint32_t* in = pixels.data() + std::size_t{w} * y;
      std::uint8_t* out = line.data();
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t p = in[x];
        const std::uint32_t a = TIFFGetA(p);
        auto channel = [&](std::uint32_t c) {
          if (!unpremultiply || a == 255) return static_cast<std::uint8_t>(c);
          if (a == 0) return std::uint8_t{0};
          return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        };
        *out++ = channel(TIFFGetR(p));
        if (!grey) {
          *out++ = channel(TIFFGetG(p));
          *out++ = channel(TIFFGetB(p));
        }
        if (alpha) *out++ = static_cast<std::uint8_t>(a);
      }
      sink.row(y, line.data());
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tavrin::media
