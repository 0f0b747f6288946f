// WebP decoding with libwebp: still pictures directly into one buffer, animations through the
// demuxing animation decoder, whose first composed canvas is the first frame.
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <new>
#include <vector>

#include "media/raster_decoder.hpp"
#include "media/whole_file.hpp"

namespace tavrin::media {

namespace {

struct AnimDecoderFree {
  void operator()(WebPAnimDecoder* dec) const { WebPAnimDecoderDelete(dec); }
};

}  // namespace

bool decode_webp(std::FILE* file, RowSink& sink) {
  try {
    std::vector<std::uint8_t> data;
    // libwebp takes the whole file as one block, so an empty, unreadable or oversized file ends
    // the decode here.
    if (!read_whole_file(file, data)) return false;
    WebPBitstreamFeatures features;
    // Reads size, alpha and animation flags from the header alone, so the limits below are checked
    // before pixel memory is allocated.
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return false;
    if (features.width <= 0 || features.height <= 0) return false;
    const auto w = static_cast<std::uint32_t>(features.width);
    const auto h = static_cast<std::uint32_t>(features.height);

    if (features.has_animation) {
      // The animation decoder keeps two canvases; check the limit on the canvas size first.
      if (!decoded_size_allowed(w, h, PixelLayout::Rgba8)) return false;
      WebPAnimDecoderOptions options;
      if (!WebPAnimDecoderOptionsInit(&options)) return false;
      options.color_mode = MODE_RGBA;
      options.use_threads = 0;
      // This holds pointers into `data`, which the decoder reads as it goes; `data` must stay
      // unchanged until `dec` is gone.
      WebPData webp{data.data(), data.size()};
      std::unique_ptr<WebPAnimDecoder, AnimDecoderFree> dec(WebPAnimDecoderNew(&webp, &options));
      if (!dec) return false;
      WebPAnimInfo info;
      if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return false;
      // The limit was checked with w and h, and the row loop below relies on them, so a canvas of
      // another size is refused.
      if (info.canvas_width != w || info.canvas_height != h || info.frame_count == 0) return false;
      std::uint8_t* canvas = nullptr;
      int timestamp = 0;
      // The canvas belongs to the decoder, so its rows go to the sink while `dec` is still alive.
      if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || canvas == nullptr) {
        return false;
      }
      if (!sink.begin(w, h, PixelLayout::Rgba8)) return false;
      for (std::uint32_t y = 0; y < h; ++y) sink.row(y, canvas + std::size_t{w} * 4 * y);
      return true;
    }

    const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    if (!decoded_size_allowed(w, h, layout)) return false;
    // Rows are packed without padding: 101 pixels of RGB take 303 bytes, of RGBA 404.
    const std::size_t stride = std::size_t{w} * channel_count(layout);
    std::vector<std::uint8_t> pixels(stride * h);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    // libwebp writes straight into `pixels` and WebPFreeDecBuffer leaves that memory alone; the
    // vector frees it.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = pixels.size();
    VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    // Checked after the buffer is released, so a failed decode releases it too.
    if (status != VP8_STATUS_OK) return false;
    data = {};
    if (!sink.begin(w, h, layout)) return false;
    for (std::uint32_t y = 0; y < h; ++y) sink.row(y, pixels.data() + stride * y);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tavrin::media
