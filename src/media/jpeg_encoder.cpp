// libjpeg reports errors by longjmp: nothing with a destructor lives in encode_jpeg's frame
// across the setjmp; the output vector belongs to the caller.
#include "media/jpeg_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace tavrin::media {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void bail_out(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void ignore_message(j_common_ptr, int) {}
void ignore_output(j_common_ptr) {}

// Encodes into a malloc'd buffer that the caller frees (also after a failure).
bool encode_to_buffer(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                      unsigned channels, int quality, unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = bail_out;
  err.pub.emit_message = ignore_message;
  err.pub.output_message = ignore_output;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = static_cast<int>(channels);
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * channels;
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 unsigned channels, int quality, std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3)) return false;
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = encode_to_buffer(pixels, width, height, channels, quality, &buffer, &size);
  if (ok) {
    try {
      out.assign(buffer, buffer + size);
    } catch (...) {
      ok = false;
    }
  }
  std::free(buffer);
  return ok;
}

}  // namespace tavrin::media
