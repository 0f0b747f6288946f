// HEIF decoding with libheif: HEIC (HEVC, through libde265) and AVIF (AV1, through dav1d or aom)
// stills, the file's primary picture with its rotation, mirroring and crop applied, as 8-bit RGB
// (RGBA when the picture has an alpha plane). Pictures of more than 8 bits are brought down to 8.
//
// The picture's size is read from its header boxes and checked against the decode limit before
// anything is decoded. libheif is also told the longest side it may decode, which bounds a tiled
// (grid) picture whose grid disagrees with its header; what such a file still asks for beyond
// that is left to the media worker's memory limit.
#include <libheif/heif.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "media/raster_decoder.hpp"
#include "media/whole_file.hpp"

namespace tavrin::media {

namespace {

// The longest side libheif may allocate for. It bounds what a tiled picture can ask for even when
// its tiles disagree with its header; a picture within the decode limit with a longer side would
// be a strip under 4,096 pixels wide.
constexpr int kMaxSide = 32768;

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

}  // namespace

bool decode_heif(std::FILE* file, RowSink& sink) {
  try {
    init_once();
    std::vector<std::uint8_t> data;
    if (!read_whole_file(file, data)) return false;
    std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
    if (!ctx) return false;
    heif_context_set_maximum_image_size_limit(ctx.get(), kMaxSide);
    // Several media workers run side by side; each decodes its tiles on its own thread.
    heif_context_set_max_decoding_threads(ctx.get(), 0);
    if (heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr)
            .code != heif_error_Ok) {
      return false;
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
      return false;
    }
    std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
    const int hw = heif_image_handle_get_width(handle.get());
    const int hh = heif_image_handle_get_height(handle.get());
    if (hw <= 0 || hh <= 0) return false;
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const PixelLayout layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    if (!decoded_size_allowed(static_cast<std::uint32_t>(hw), static_cast<std::uint32_t>(hh),
                              layout)) {
      return false;
    }

    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return false;
    options->convert_hdr_to_8bit = 1;
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          options.get())
            .code != heif_error_Ok) {
      return false;
    }
    std::unique_ptr<heif_image, ImageFree> image(raw_image);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (w <= 0 || h <= 0 ||
        heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8) {
      return false;
    }
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const std::size_t row_bytes = static_cast<std::size_t>(w) * channel_count(layout);
    if (plane == nullptr || stride < 0 || static_cast<std::size_t>(stride) < row_bytes) {
      return false;
    }
    const auto uw = static_cast<std::uint32_t>(w);
    const auto uh = static_cast<std::uint32_t>(h);
    if (!decoded_size_allowed(uw, uh, layout)) return false;
    if (!sink.begin(uw, uh, layout)) return false;
    for (std::uint32_t y = 0; y < uh; ++y) sink.row(y, plane + std::size_t{y} * stride);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tavrin::media
