/*
 * Builds small rasters in memory and writes them as PNG, JPEG, WebP and GIF files, so that tests
 * can compare decoded pictures with pixels they chose themselves. Pixels go in through put and
 * fill and come back through at, in the channel order of the layout. The PNG, WebP and GIF writers
 * call the codec libraries directly, while JPEG goes through the program's own encoder and
 * decoder. The JPEG and WebP writers collect the whole file in memory and hand it to write_bytes;
 * for PNG and GIF the library writes to the file itself.
 */
#include "fixtures.hpp"

#include <gif_lib.h>
#include <spng.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "media/jpeg_encoder.hpp"
#include "media/raster_decoder.hpp"

namespace tavrin::media::testing {

Raster solid(std::uint32_t w, std::uint32_t h, PixelLayout layout, Sample sample) {
  Raster r;
  r.width = w;
  r.height = h;
  r.layout = layout;
  // The stride follows from the fields set above, so the buffer can be sized only after them.
  r.pixels.resize(r.stride() * h);
  fill(r, 0, 0, w, h, sample);
  return r;
}

// The caller keeps x and y inside the raster. The sample needs exactly one value per channel of
// the layout, or this throws.
void put(Raster& r, std::uint32_t x, std::uint32_t y, Sample sample) {
  std::uint8_t* p = r.pixels.data() + r.stride() * y + r.bytes_per_pixel() * x;
  if (sample.size() != channel_count(r.layout)) throw std::invalid_argument("sample size");
  unsigned c = 0;
  for (std::uint16_t v : sample) {
    if (bytes_per_sample(r.layout) == 1) {
      // Keeps the low byte only, so values for 8-bit layouts should stay within 0 to 255; 256
      // would be stored as 0.
      p[c] = static_cast<std::uint8_t>(v);
    } else {
      // 16-bit samples are kept in the byte order of the host; memcpy avoids any demand on the
      // alignment of p.
      std::memcpy(p + 2 * c, &v, 2);
    }
    ++c;
  }
}

void fill(Raster& r, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          Sample sample) {
  // The upper bounds are exclusive. Without this return an empty rectangle would still get its
  // corner pixel written by put.
  if (x0 >= x1 || y0 >= y1) return;
  // Writing the corner through put checks the sample once; the loop then copies that pixel's
  // bytes, whatever the depth.
  put(r, x0, y0, sample);
  const std::size_t bpp = r.bytes_per_pixel();
  const std::uint8_t* first = r.pixels.data() + r.stride() * y0 + bpp * x0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x)
      std::memcpy(r.pixels.data() + r.stride() * y + bpp * x, first, bpp);
}

// Reads back what put stored. 8-bit samples are widened to 16 bits, so callers compare both depths
// in the same way.
std::vector<std::uint16_t> at(const Raster& r, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = r.pixels.data() + r.stride() * y + r.bytes_per_pixel() * x;
  std::vector<std::uint16_t> out;
  for (unsigned c = 0; c < channel_count(r.layout); ++c) {
    if (bytes_per_sample(r.layout) == 1) {
      out.push_back(p[c]);
    } else {
      std::uint16_t v;
      std::memcpy(&v, p + 2 * c, 2);
      out.push_back(v);
    }
  }
  return out;
}

void write_png(const fs::path& path, const Raster& r, bool interlaced) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!ctx || !f) throw std::runtime_error("png setup");
  spng_set_png_file(ctx, f);
  spng_ihdr ihdr{};
  ihdr.width = r.width;
  ihdr.height = r.height;
  ihdr.bit_depth = static_cast<std::uint8_t>(8 * bytes_per_sample(r.layout));
  static const std::map<unsigned, std::uint8_t> kType = {{1, SPNG_COLOR_TYPE_GRAYSCALE},
                                                         {2, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA},
                                                         {3, SPNG_COLOR_TYPE_TRUECOLOR},
                                                         {4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA}};
  // The channel count alone picks the colour type: 3 gives truecolour, 4 truecolour with alpha.
  // Palette PNGs are not produced, and at() throws for any other count.
  ihdr.color_type = kType.at(channel_count(r.layout));
  ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx, &ihdr);
  std::vector<std::uint8_t> data = r.pixels;
  if (bytes_per_sample(r.layout) == 2)  // PNG stores 16-bit samples big-endian
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
  int rc = spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  std::fclose(f);
  // Checked only after the context and the file are released, so a failed encode leaves neither
  // open.
  if (rc != 0) throw std::runtime_error(std::string("png encode: ") + spng_strerror(rc));
}

// JPEG is lossy: pixels read back are close to the raster, not equal to it, so comparisons need a
// tolerance.
void write_jpeg(const fs::path& path, const Raster& r, int quality) {
  std::vector<std::uint8_t> out;
  if (!encode_jpeg(r.pixels.data(), r.width, r.height, channel_count(r.layout), quality, out))
    throw std::runtime_error("jpeg encode");
  write_bytes(path, out);
}

void write_webp(const fs::path& path, const Raster& r) {
  std::uint8_t* out = nullptr;
  // The encoder allocates the output and returns its size, with 0 for failure. Any layout but
  // Rgba8 is read as three bytes per pixel.
  std::size_t size =
      r.layout == PixelLayout::Rgba8
          ? WebPEncodeLosslessRGBA(r.pixels.data(), static_cast<int>(r.width),
                                   static_cast<int>(r.height), static_cast<int>(r.stride()), &out)
          : WebPEncodeLosslessRGB(r.pixels.data(), static_cast<int>(r.width),
                                  static_cast<int>(r.height), static_cast<int>(r.stride()), &out);
  if (size == 0) throw std::runtime_error("webp encode");
  write_bytes(path, std::vector<std::uint8_t>(out, out + size));
  // The buffer was allocated by libwebp and goes back through its own function, after write_bytes
  // has received a copy.
  WebPFree(out);
}

// The first frame sets the canvas size, so at least one frame is needed and the others must match
// it. Pixels are imported as four bytes each, so the frames have to be Rgba8.
void write_animated_webp(const fs::path& path, const std::vector<Raster>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(frames[0].width),
                                            static_cast<int>(frames[0].height), &options);
  int timestamp = 0;
  for (const Raster& f : frames) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Makes the import keep ARGB pixels. Otherwise they would be converted to YUV, which loses
    // colour before the lossless encoder sees them.
    pic.use_argb = 1;
    pic.width = static_cast<int>(f.width);
    pic.height = static_cast<int>(f.height);
    WebPPictureImportRGBA(&pic, f.pixels.data(), static_cast<int>(f.stride()));
    WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  // A null frame ends the animation, and its timestamp fixes how long the last frame lasts. Two
  // frames start at 0 and 100 and end at 200, so each is shown for 100 ms.
  WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(enc, &data)) throw std::runtime_error("webp anim");
  write_bytes(path, std::vector<std::uint8_t>(data.bytes, data.bytes + data.size));
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
}

// offsets needs an entry for each frame, as both are read with the same index.
void write_gif(const fs::path& path, std::uint32_t w, std::uint32_t h,
               const std::vector<Raster>& frames, const std::vector<std::pair<int, int>>& offsets,
               bool transparent0) {
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (!gif) throw std::runtime_error("gif open");
  // Selects GIF89a, the version that has the graphics control extension used below for delay and
  // transparency.
  EGifSetGifVersion(gif, true);
  // No global colour map is given, so each frame brings its own.
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 8, 0, nullptr);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Raster& f = frames[i];
    // A palette of the frame's colours; index 0 is reserved (transparent when asked).
    std::vector<GifColorType> colours{{0, 0, 0}};
    std::vector<GifPixelType> indices;
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        auto s = at(f, x, y);
        GifColorType c{static_cast<GifByteType>(s[0]), static_cast<GifByteType>(s[1]),
                       static_cast<GifByteType>(s[2])};
        // The search starts at 1, which keeps opaque black apart from the reserved entry. Pixels
        // red, red, blue get the indices 1, 1, 2. A frame may hold at most 255 such colours, since
        // the map has 256 entries.
        std::size_t k = 1;
        // With transparency on, pure black stands for a transparent pixel and cannot be drawn as a
        // colour.
        if (transparent0 && s[0] == 0 && s[1] == 0 && s[2] == 0) {
          indices.push_back(0);
          continue;
        }
        while (k < colours.size() && std::memcmp(&colours[k], &c, sizeof c) != 0) ++k;
        if (k == colours.size()) colours.push_back(c);
        indices.push_back(static_cast<GifPixelType>(k));
      }
    // giflib takes only powers of two as map sizes; 256 fits whatever number of colours the frame
    // uses.
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (std::size_t k = 0; k < colours.size(); ++k) map->Colors[k] = colours[k];
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transparent0 ? 0 : NO_TRANSPARENT_COLOR;
    // Counted in hundredths of a second, so 10 is 100 ms.
    gcb.DelayTime = 10;
    GifByteType ext[4];
    std::size_t n = EGifGCBToExtension(&gcb, ext);
    // The control block applies to the image that follows it, so it has to be written before the
    // image description.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, offsets[i].first, offsets[i].second, static_cast<int>(f.width),
                     static_cast<int>(f.height), false, map);
    for (std::uint32_t y = 0; y < f.height; ++y)
      EGifPutLine(gif, indices.data() + std::size_t{y} * f.width, static_cast<int>(f.width));
    GifFreeMapObject(map);
  }
  EGifCloseFile(gif, &err);
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so the result is an empty vector and not an
  // error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Raster read_jpeg(const fs::path& path) {
  RasterSink sink;
  auto bytes = read_bytes(path);
  if (!decode_raster_bytes(RasterFormat::Jpeg, bytes, sink)) throw std::runtime_error("bad jpeg");
  return std::move(sink.raster());
}

}  // namespace tavrin::media::testing
