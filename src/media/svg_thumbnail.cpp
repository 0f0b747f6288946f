// SVG drawings with librsvg and cairo: the drawing's own size, a transparent rendering for its
// palette, and a second rendering on a background chosen by its brightness for the thumbnail.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>

#include "media/media.hpp"
#include "media/palette.hpp"
#include "media/thumbnail_builder.hpp"

namespace tavrin::media {

namespace {

constexpr float kRenderSide = 800.0f;
constexpr float kMaxEnlargement = 4.0f;
constexpr double kCssDpi = 96.0;
// SVG text is read whole; a file this large is not a drawing anyone means to picture.
constexpr std::uint64_t kMaxSvgFileBytes = 256ull << 20;
constexpr unsigned kOpaqueEnough = 10;
constexpr double kLightDrawing = 128.0;
constexpr std::uint8_t kDarkBackground = 30;

struct GObjectUnref {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Handle = std::unique_ptr<RsvgHandle, GObjectUnref>;
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using Cairo = std::unique_ptr<cairo_t, CairoDestroy>;

bool read_whole_file(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSvgFileBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// An absolute length in CSS pixels at 96 dpi; NaN for relative units.
double to_pixels(const RsvgLength& l) {
  switch (l.unit) {
    case RSVG_UNIT_PX:
      return l.length;
    case RSVG_UNIT_IN:
      return l.length * kCssDpi;
    case RSVG_UNIT_CM:
      return l.length * kCssDpi / 2.54;
    case RSVG_UNIT_MM:
      return l.length * kCssDpi / 25.4;
    case RSVG_UNIT_PT:
      return l.length * kCssDpi / 72.0;
    case RSVG_UNIT_PC:
      return l.length * kCssDpi / 6.0;
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

// The drawing's own size: its width and height in absolute units at 96 dpi. A percentage (and a
// missing width or height, which counts as 100%) is taken of the viewBox's side; without a
// viewBox such a drawing has no size.
bool intrinsic_size(RsvgHandle* handle, double& w, double& h) {
  gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
  const bool abs_w = has_w && lw.unit != RSVG_UNIT_PERCENT;
  const bool abs_h = has_h && lh.unit != RSVG_UNIT_PERCENT;
  if (abs_w && abs_h) return rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h);
  if (!has_vb || !(vb.width > 0) || !(vb.height > 0)) return false;
  w = abs_w ? to_pixels(lw) : (has_w ? lw.length * vb.width : vb.width);
  h = abs_h ? to_pixels(lh) : (has_h ? lh.length * vb.height : vb.height);
  return std::isfinite(w) && std::isfinite(h);
}

// A new ARGB32 canvas, optionally filled with an opaque grey level, with the drawing rendered
// onto it at scale k.
Surface render(RsvgHandle* handle, std::uint32_t width, std::uint32_t height, float k, double w,
               double h, const std::uint8_t* background) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                             static_cast<int>(height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  Cairo cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  if (background != nullptr) {
    cairo_set_source_rgb(cr.get(), background[0] / 255.0, background[1] / 255.0,
                         background[2] / 255.0);
    cairo_paint(cr.get());
  }
  cairo_scale(cr.get(), k, k);
  RsvgRectangle viewport{0.0, 0.0, w, h};
  GError* error = nullptr;
  gboolean ok = rsvg_handle_render_document(handle, cr.get(), &viewport, &error);
  if (error != nullptr) g_error_free(error);
  if (!ok) return nullptr;
  cr.reset();
  cairo_surface_flush(surface.get());
  return surface;
}

// Pixel at column x of a cairo ARGB32 row: native-endian 32-bit, premultiplied.
inline std::uint32_t argb_at(const unsigned char* row, std::uint32_t x) {
  std::uint32_t v;
  std::memcpy(&v, row + std::size_t{x} * 4, 4);
  return v;
}

// The rendering's channels in R, G, B(, A) byte order, as stored (premultiplied).
Raster to_raster(cairo_surface_t* surface, std::uint32_t width, std::uint32_t height,
                 bool keep_alpha) {
  Raster r;
  r.width = width;
  r.height = height;
  r.layout = keep_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  r.pixels.resize(r.stride() * height);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned channels = keep_alpha ? 4 : 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = data + std::size_t(stride) * y;
    std::uint8_t* out = r.pixels.data() + r.stride() * y;
    for (std::uint32_t x = 0; x < width; ++x, out += channels) {
      std::uint32_t v = argb_at(row, x);
      out[0] = static_cast<std::uint8_t>(v >> 16);
      out[1] = static_cast<std::uint8_t>(v >> 8);
      out[2] = static_cast<std::uint8_t>(v);
      if (keep_alpha) out[3] = static_cast<std::uint8_t>(v >> 24);
    }
  }
  return r;
}

// Light drawings (mean luminance of the stored bytes of pixels with alpha > 10 at least 128) go
// on dark grey; everything else, including a drawing with no such pixel, on white.
bool is_light(cairo_surface_t* surface, std::uint32_t width, std::uint32_t height) {
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  double sum = 0.0;
  std::uint64_t count = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* row = data + std::size_t(stride) * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t v = argb_at(row, x);
      if ((v >> 24) <= kOpaqueEnough) continue;
      sum += 0.299 * ((v >> 16) & 255u) + 0.587 * ((v >> 8) & 255u) + 0.114 * (v & 255u);
      ++count;
    }
  }
  return count > 0 && sum / static_cast<double>(count) >= kLightDrawing;
}

std::optional<SvgRenderResult> render_svg(const std::filesystem::path& source,
                                          const std::filesystem::path& thumbnails_dir,
                                          std::string_view id) {
  std::string bytes;
  if (!read_whole_file(source, bytes)) return std::nullopt;
  // Parsed from memory with no base file: references to other files or URLs stay unresolved.
  GError* error = nullptr;
  Handle handle(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()),
                                          bytes.size(), &error));
  if (error != nullptr) g_error_free(error);
  if (!handle) return std::nullopt;
  rsvg_handle_set_dpi(handle.get(), kCssDpi);

  double dw = 0.0, dh = 0.0;
  if (!intrinsic_size(handle.get(), dw, dh)) return std::nullopt;
  const float fw = static_cast<float>(dw);
  const float fh = static_cast<float>(dh);
  // Sizes whose rounded-up value does not fit 32 bits (or are not numbers) are refused here,
  // before any surface exists.
  constexpr float kMaxSide = 4294967040.0f;  // the largest float below 2^32
  if (!(fw > 0.0f) || !(fh > 0.0f) || !(fw <= kMaxSide) || !(fh <= kMaxSide)) {
    return std::nullopt;
  }
  SvgRenderResult result;
  result.width = static_cast<std::uint32_t>(std::ceil(fw));
  result.height = static_cast<std::uint32_t>(std::ceil(fh));

  const float k = std::min({kRenderSide / fw, kRenderSide / fh, kMaxEnlargement});
  const float rw = std::ceil(fw * k);
  const float rh = std::ceil(fh * k);
  if (!(rw >= 1.0f) || !(rh >= 1.0f) || rw > 4 * kRenderSide || rh > 4 * kRenderSide) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(rw);
  const auto height = static_cast<std::uint32_t>(rh);

  Surface transparent = render(handle.get(), width, height, k, dw, dh, nullptr);
  if (!transparent) return std::nullopt;
  static constexpr std::uint8_t kWhite[3] = {255, 255, 255};
  static constexpr std::uint8_t kDark[3] = {kDarkBackground, kDarkBackground, kDarkBackground};
  const std::uint8_t* background = is_light(transparent.get(), width, height) ? kDark : kWhite;
  Surface backed = render(handle.get(), width, height, k, dw, dh, background);
  if (!backed) return std::nullopt;

  auto box = fit_and_write(to_raster(backed.get(), width, height, false), thumbnails_dir, id,
                           &result.perceptual_hash);
  if (!box) return std::nullopt;
  result.thumb_width = box->width;
  result.thumb_height = box->height;
  result.image = to_raster(transparent.get(), width, height, true);
  return result;
}

}  // namespace

std::optional<SvgRenderResult> generate_svg_thumbnail(const std::filesystem::path& source,
                                                      const std::filesystem::path& thumbnails_dir,
                                                      std::string_view id) {
  try {
    return render_svg(source, thumbnails_dir, id);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<SvgAnalysis> analyze_svg(const std::filesystem::path& source,
                                       const std::filesystem::path& thumbnails_dir,
                                       std::string_view id, std::size_t palette_size) {
  auto rendered = generate_svg_thumbnail(source, thumbnails_dir, id);
  if (!rendered) return std::nullopt;
  SvgAnalysis analysis;
  analysis.dimensions = {rendered->width, rendered->height};
  analysis.thumbnail = {rendered->thumb_width, rendered->thumb_height};
  analysis.palette = extract_dominant_colors_from_image(rendered->image, palette_size);
  analysis.perceptual_hash = rendered->perceptual_hash;
  return analysis;
}

}  // namespace tavrin::media
