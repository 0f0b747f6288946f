// Media analysis: thumbnails, image dimensions, dominant colours, SVG drawings, PDF first pages
// and video frames.
//
// Every function here is a plain synchronous function that reads one source file, writes at most
// one file (`<thumbnails_dir>/<id>_thumb.jpg`), keeps no state between calls and logs nothing.
// Failure of any kind (unreadable, undecodable, hostile or oversized input, encoder error) is
// reported only as "no result": an empty optional or an empty palette. No function throws.
//
// Thread-safety: all functions are reentrant and may run at once on different threads for
// different files. Two calls writing the same id race on the same file; callers use fresh ids.
//
// Raster decoding, shared by every picture function: the decoder is chosen by the file name's
// extension alone (jpg, jpeg, png, gif, webp, heic, heif, avif, tif, tiff, bmp; case-insensitive)
// and the content is never sniffed, so PNG bytes named `.jpg` fail. The whole picture is decoded
// (the first frame of an animated GIF or WebP, the primary picture of a HEIF or AVIF file, the
// first page of a TIFF). A picture whose decoded samples would need more than 512 MiB is refused
// before that memory is allocated; corrupt or truncated data is a failure, never a partly grey
// picture.
//
// Thumbnail files: baseline JPEG, quality 80, 8-bit RGB (8-bit grey for grey sources), fitted
// into 400 x 400 keeping the aspect ratio and never enlarged. Alpha is dropped without
// compositing and 16-bit samples are scaled to 8 bits. An existing file of the same name is
// overwritten; a file left partly written by a failed encode is removed. The thumbnails folder
// must exist: it is never created.
//
// All inputs and outputs are plain values (paths, text, integers, byte vectors) so that a caller
// may run these functions in a separate worker process and pass the results back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/raster.hpp"

namespace tavrin::media {

// A width and height in pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The result of every thumbnail writer: present exactly when `<id>_thumb.jpg` was written.
// It holds the target box, (round(w*s), round(h*s)) with s = min(400/w, 400/h, 1). The written
// image equals the box except for very elongated sources: a 1000 x 3 picture has the box
// (400, 1) but is written at 333 x 1, because the fit keeps the aspect ratio.
using ThumbnailResult = std::optional<Size>;

// The largest side of a thumbnail and the palette length the file processor uses.
inline constexpr std::uint32_t kThumbnailMaxSide = 400;
inline constexpr std::size_t kPaletteSize = 5;

// The path `<thumbnails_dir>/<id>_thumb.jpg` that the thumbnail writers use.
std::filesystem::path thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                     std::string_view id);

// ---- Raster pictures (jpg, jpeg, png, gif, webp, heic, heif, avif, tif, tiff, bmp) ----

// Decodes `source` and writes its thumbnail. No result when the source does not decode, has a
// zero side, or the file cannot be created or encoded.
ThumbnailResult generate_thumbnail(const std::filesystem::path& source,
                                   const std::filesystem::path& thumbnails_dir,
                                   std::string_view id);

// Like generate_thumbnail for a capture of a web page: only the top of the page is kept, the
// full width and the first c = min(h, floor(9w/16)) rows (16:9), before fitting. A 1200 x 5000
// capture gives a 400 x 225 thumbnail; a 1600 x 600 one is not cropped and gives 400 x 150.
ThumbnailResult generate_website_thumbnail(const std::filesystem::path& source,
                                           const std::filesystem::path& thumbnails_dir,
                                           std::string_view id);

// Width and height of a raster picture. The whole picture is decoded, not only its header, so a
// file whose header is fine but whose data is damaged gives no result.
std::optional<Size> get_image_dimensions(const std::filesystem::path& source);

// ---- Dominant colours ----

// Up to `n` dominant colours as "#RRGGBB" (upper-case hex), most frequent first. The picture is
// sampled at 64 x 64 by nearest neighbour (aspect ignored), pixels with alpha < 128 are skipped,
// each channel falls into the bucket (c & 248) | 4, buckets are ranked by count, and a bucket is
// kept only when its Manhattan distance to every kept one is at least 60. Equal counts have no
// defined order. Never fails: an undecodable file or a wholly transparent picture gives {}.
std::vector<std::string> extract_dominant_colors(const std::filesystem::path& source,
                                                 std::size_t n);

// The same over a raster already in memory (any PixelLayout). Used for an SVG drawing's
// transparent rendering, whose premultiplied bytes are taken as they are.
std::vector<std::string> extract_dominant_colors_from_image(const Raster& image, std::size_t n);

// ---- Decode once ----

// Everything the file processor needs from a raster picture, from a single decode. Each field
// equals what the separate call would return for the same file:
//   dimensions == get_image_dimensions(source)
//   thumbnail  == generate_thumbnail(...) or, when `website`, generate_website_thumbnail(...)
//   palette    == extract_dominant_colors(source, palette_size)
// (palette order between buckets of equal count is unspecified in both). When the source does not
// decode, all three are empty and no file is written.
struct PictureAnalysis {
  std::optional<Size> dimensions;
  ThumbnailResult thumbnail;
  std::vector<std::string> palette;
  // The difference hash of the thumbnail picture (perceptual_hash.hpp), made while the thumbnail
  // was; absent when none could be made (also when its file could not be written, still set).
  std::optional<std::uint64_t> perceptual_hash;
};
PictureAnalysis analyze_picture(const std::filesystem::path& source,
                                const std::filesystem::path& thumbnails_dir, std::string_view id,
                                bool website = false, std::size_t palette_size = kPaletteSize);

// ---- SVG drawings ----

// What generate_svg_thumbnail returns besides the file.
struct SvgRenderResult {
  // The drawing on a transparent canvas at the render size, layout Rgba8, samples in R, G, B, A
  // order and alpha-premultiplied (not un-premultiplied). Feed it to
  // extract_dominant_colors_from_image for the drawing's palette.
  Raster image;
  std::uint32_t thumb_width = 0;  // the thumbnail's target box, as in ThumbnailResult
  std::uint32_t thumb_height = 0;
  std::uint32_t width = 0;   // the drawing's own size (absolute units at 96 dpi, else the
  std::uint32_t height = 0;  // viewBox), each rounded up; these are the asset's dimensions
  std::optional<std::uint64_t> perceptual_hash;  // of the thumbnail picture
};

// Renders an SVG drawing: scale k = min(800/W, 800/H, 4), once on a transparent canvas (returned)
// and once on a background chosen by the drawing's brightness (dark grey 30,30,30 for light
// drawings, else white), which is fitted and written as the thumbnail. Text is drawn with the
// installed fonts. No result (and no file) when the file cannot be read or parsed, a side is 0,
// or the drawing is too large to render.
std::optional<SvgRenderResult> generate_svg_thumbnail(const std::filesystem::path& source,
                                                      const std::filesystem::path& thumbnails_dir,
                                                      std::string_view id);

// Same as generate_svg_thumbnail plus the drawing's palette, computed in the same process so the
// rendering need not be passed between processes. `palette` is
// extract_dominant_colors_from_image(result.image, palette_size).
struct SvgAnalysis {
  Size dimensions;  // SvgRenderResult::width, height
  Size thumbnail;   // SvgRenderResult::thumb_width, thumb_height
  std::vector<std::string> palette;
  std::optional<std::uint64_t> perceptual_hash;  // SvgRenderResult::perceptual_hash
};
std::optional<SvgAnalysis> analyze_svg(const std::filesystem::path& source,
                                       const std::filesystem::path& thumbnails_dir,
                                       std::string_view id,
                                       std::size_t palette_size = kPaletteSize);

// ---- PDF documents and videos ----

// Renders the first page at 144 pixels per inch (scale 2) in RGB without alpha, annotations and
// form widgets included, and writes its thumbnail: a US Letter page gives 309 x 400. No result
// when the path is not UTF-8, the document or its first page does not load or render.
ThumbnailResult generate_pdf_thumbnail(const std::filesystem::path& source,
                                       const std::filesystem::path& thumbnails_dir,
                                       std::string_view id);

// What a PDF says, for describing and finding it by its words: the title from its document
// information (empty when it has none) on one line, and the words of its first kPdfTextMaxPages
// pages in the order the pages draw them, every run of white space and control characters made
// one space. Each is cut on a character boundary to its limit and is valid UTF-8. An empty `text`
// means the pages have no text layer (a scan, a drawing).
struct PdfText {
  std::string title;
  std::string text;
  friend bool operator==(const PdfText&, const PdfText&) = default;
};
inline constexpr std::size_t kPdfTextMaxPages = 3;
inline constexpr std::size_t kPdfTextMaxBytes = 2000;
inline constexpr std::size_t kPdfTitleMaxBytes = 256;

// generate_pdf_thumbnail and read_pdf_text from one opening of the document. Both are empty when
// the document or its first page does not load or render.
struct PdfAnalysis {
  ThumbnailResult thumbnail;
  std::optional<PdfText> text;
  std::optional<std::uint64_t> perceptual_hash;  // of the first page's thumbnail picture
};
PdfAnalysis analyze_pdf(const std::filesystem::path& source,
                        const std::filesystem::path& thumbnails_dir, std::string_view id);

// The title and words of a PDF without rendering anything; no result when the path is not UTF-8
// or the document or its first page does not load.
std::optional<PdfText> read_pdf_text(const std::filesystem::path& source);

// Decodes one frame of the best video stream, the first one after a seek to the key frame nearest
// 1 s (a short or unseekable file is read from where it stands), and writes its thumbnail. No
// result for files without a decodable video stream, damaged files, or input that keeps failing
// to read without advancing.
ThumbnailResult generate_video_thumbnail(const std::filesystem::path& source,
                                         const std::filesystem::path& thumbnails_dir,
                                         std::string_view id);

// generate_video_thumbnail plus the difference hash of the frame's thumbnail picture.
struct VideoAnalysis {
  ThumbnailResult thumbnail;
  std::optional<std::uint64_t> perceptual_hash;
};
VideoAnalysis analyze_video(const std::filesystem::path& source,
                            const std::filesystem::path& thumbnails_dir, std::string_view id);

}  // namespace tavrin::media
