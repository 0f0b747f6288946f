// GIF decoding with giflib: the first image of the file, placed on a transparent canvas the size
// of the logical screen (later frames of an animation are not read).
#include <gif_lib.h>

#include <algorithm>
#include <new>
#include <vector>

#include "media/raster_decoder.hpp"

namespace tavrin::media {

namespace {

int read_from_file(GifFileType* gif, GifByteType* buffer, int length) {
  auto* file = static_cast<std::FILE*>(gif->UserData);
  return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(length), file));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Skips the data blocks of an extension, keeping the transparent index of a graphic control
// extension (it applies to the image that follows).
bool read_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
    GraphicsControlBlock gcb{};
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

// Reads the pixels of the current image into the canvas (RGBA, screen-sized), clipping the
// frame to the screen. Interlaced images arrive in four passes.
bool read_image(GifFileType* gif, int transparent, std::vector<std::uint8_t>& canvas) {
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return false;
  const int frame_w = desc.Width;
  const int frame_h = desc.Height;
  if (frame_w < 0 || frame_h < 0) return false;
  if (frame_w == 0 || frame_h == 0) return true;
  const long screen_w = gif->SWidth;
  const long screen_h = gif->SHeight;
  std::vector<GifByteType> line(static_cast<std::size_t>(frame_w));

  auto put_row = [&](int fy) {
    long y = long{desc.Top} + fy;
    if (y < 0 || y >= screen_h) return;
    std::uint8_t* out = canvas.data() + static_cast<std::size_t>(y * screen_w) * 4;
    for (int fx = 0; fx < frame_w; ++fx) {
      long x = long{desc.Left} + fx;
      if (x < 0 || x >= screen_w) continue;
      int index = line[static_cast<std::size_t>(fx)];
      if (index == transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      std::uint8_t* px = out + x * 4;
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      px[3] = 255;
    }
  };

  if (desc.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int fy = kStart[pass]; fy < frame_h; fy += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), frame_w) != GIF_OK) return false;
        put_row(fy);
      }
    }
  } else {
    for (int fy = 0; fy < frame_h; ++fy) {
      if (DGifGetLine(gif, line.data(), frame_w) != GIF_OK) return false;
      put_row(fy);
    }
  }
  return true;
}

}  // namespace

bool decode_gif(std::FILE* file, RowSink& sink) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(file, read_from_file, &error));
  if (!gif) return false;
  const int width = gif->SWidth;
  const int height = gif->SHeight;
  if (width <= 0 || height <= 0) return false;
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  if (!decoded_size_allowed(w, h, PixelLayout::Rgba8)) return false;
  // The sink hears the size before the canvas is made: one that refuses it spares the decoder
  // a canvas of up to the decode limit, which a few bytes of header can ask for.
  if (!sink.begin(w, h, PixelLayout::Rgba8)) return false;

  try {
    std::vector<std::uint8_t> canvas;
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return false;
      if (type == EXTENSION_RECORD_TYPE) {
        if (!read_extension(gif.get(), transparent)) return false;
      } else if (type == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif.get()) != GIF_OK) return false;
        canvas.assign(std::size_t{w} * h * 4, 0);
        if (!read_image(gif.get(), transparent, canvas)) return false;
        break;
      } else {
        return false;  // the file ends before its first image
      }
    }
    for (std::uint32_t y = 0; y < h; ++y) sink.row(y, canvas.data() + std::size_t{w} * 4 * y);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tavrin::media
