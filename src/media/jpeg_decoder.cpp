// JPEG decoding with libjpeg-turbo. libjpeg reports errors by longjmp, so the decoding function
// keeps no C++ object with a destructor alive across its setjmp; scratch rows come from
// libjpeg's own image pool, which jpeg_destroy_decompress releases on every path.
#include <csetjmp>
#include <cstdio>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "media/raster_decoder.hpp"

namespace tavrin::media {

namespace {

// A progressive file may carry any number of scans, each pass re-reading the whole coefficient
// buffer; real encoders write at most a few dozen.
constexpr int kMaxScans = 500;
constexpr int kRowsPerRead = 16;

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void bail_out(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (level -1) that mean the data is corrupt or truncated fail the decode; libjpeg
// would otherwise fill the rest of the picture with grey and carry on.
void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      bail_out(cinfo);
    default:
      return;
  }
}

void on_output(j_common_ptr) {}

void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) bail_out(cinfo);
}

// CMYK (or YCCK converted to CMYK by libjpeg) to RGB. Adobe writes the channels inverted.
void cmyk_to_rgb(const JSAMPLE* in, std::uint8_t* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

}  // namespace

bool decode_jpeg(std::FILE* file, RowSink& sink) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_progress_mgr progress;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = bail_out;
  err.pub.emit_message = on_message;
  err.pub.output_message = on_output;
  cinfo.mem = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = on_progress;
  cinfo.progress = &progress;
  jpeg_stdio_src(&cinfo, file);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
    bail_out(reinterpret_cast<j_common_ptr>(&cinfo));

  PixelLayout layout;
  bool cmyk = false;
  switch (cinfo.num_components) {
    case 1:
      cinfo.out_color_space = JCS_GRAYSCALE;
      layout = PixelLayout::Grey8;
      break;
    case 3:
      cinfo.out_color_space = JCS_RGB;
      layout = PixelLayout::Rgb8;
      break;
    case 4:
      cinfo.out_color_space = JCS_CMYK;
      layout = PixelLayout::Rgb8;
      cmyk = true;
      break;
    default:
      bail_out(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  jpeg_calc_output_dimensions(&cinfo);
  const JDIMENSION width = cinfo.output_width;
  const JDIMENSION height = cinfo.output_height;
  // Refuse oversized pictures from the header alone, then cap libjpeg's own allocations (the
  // coefficient buffer of a progressive file) at the same figure: it has no backing store, so
  // exceeding the cap is an error rather than a temporary file.
  if (!decoded_size_allowed(width, height, layout))
    bail_out(reinterpret_cast<j_common_ptr>(&cinfo));
  cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);

  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
      width * static_cast<JDIMENSION>(cinfo.num_components), kRowsPerRead);
  JSAMPROW rgb = nullptr;
  if (cmyk) {
    rgb = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, width * 3,
                                     1)[0];
  }
  jpeg_start_decompress(&cinfo);
  if (!sink.begin(width, height, layout)) bail_out(reinterpret_cast<j_common_ptr>(&cinfo));
  const bool inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < height) {
    JDIMENSION first = cinfo.output_scanline;
    JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, kRowsPerRead);
    if (got == 0) bail_out(reinterpret_cast<j_common_ptr>(&cinfo));
    for (JDIMENSION i = 0; i < got; ++i) {
      if (cmyk) {
        cmyk_to_rgb(rows[i], rgb, width, inverted);
        sink.row(first + i, rgb);
      } else {
        sink.row(first + i, rows[i]);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace tavrin::media
