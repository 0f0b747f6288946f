// The raster-picture entry points. Each is one decode feeding the sinks it needs, so the
// decode-once analysis and the separate calls run the very same code and agree by construction.
#include "media/media.hpp"
#include "media/palette.hpp"
#include "media/pipelined_sink.hpp"
#include "media/raster_decoder.hpp"
#include "media/thumbnail_builder.hpp"

namespace tavrin::media {

namespace {

// Records the picture's size.
class SizeSink final : public RowSink {
 public:
  // The size is known before the first row, so row() has nothing to do.
  bool begin(std::uint32_t width, std::uint32_t height, PixelLayout) noexcept override {
    size_ = {width, height};
    return true;
  }
  void row(std::uint32_t, const std::uint8_t*) noexcept override {}
  Size size() const { return size_; }

 private:
  Size size_;
};

// Makes a thumbnail from a single decode. Returns nothing when the decode fails or the sink has no
// image to give; `website` only configures the sink.
ThumbnailResult thumbnail_of(const std::filesystem::path& source,
                             const std::filesystem::path& thumbnails_dir, std::string_view id,
                             bool website) {
  ThumbnailSink sink(website);
  // Declared after `sink` so that it is destroyed first: its destructor may still deliver rows
  // into `sink`.
  PipelinedSink resample_aside(sink);
  bool decoded = decode_raster_file(source, resample_aside);
  // Must come before take(), and also after a failed decode, because the worker may still be
  // writing to `sink`.
  resample_aside.finish();
  if (!decoded) return std::nullopt;
  auto image = sink.take();
  if (!image) return std::nullopt;
  return write_thumbnail(*image, thumbnails_dir, id);
}

}  // namespace

std::filesystem::path thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                     std::string_view id) {
  // The suffix is joined to the id before the path is extended, so id "a1" names the file
  // a1_thumb.jpg inside the directory.
  return thumbnails_dir / (std::string(id) + "_thumb.jpg");
}

ThumbnailResult generate_thumbnail(const std::filesystem::path& source,
                                   const std::filesystem::path& thumbnails_dir,
                                   std::string_view id) {
  return thumbnail_of(source, thumbnails_dir, id, false);
}

ThumbnailResult generate_website_thumbnail(const std::filesystem::path& source,
                                           const std::filesystem::path& thumbnails_dir,
                                           std::string_view id) {
  return thumbnail_of(source, thumbnails_dir, id, true);
}

std::optional<Size> get_image_dimensions(const std::filesystem::path& source) {
  SizeSink sink;
  // A size recorded by begin() is discarded if the decode fails later, so a picture with a broken
  // last row has no dimensions.
  if (!decode_raster_file(source, sink)) return std::nullopt;
  return sink.size();
}

std::vector<std::string> extract_dominant_colors(const std::filesystem::path& source,
                                                 std::size_t n) {
  PaletteSink sink;
  // A failed decode gives an empty list, not the colours of the rows that did arrive.
  if (!decode_raster_file(source, sink)) return {};
  return sink.palette(n);
}

std::vector<std::string> extract_dominant_colors_from_image(const Raster& image, std::size_t n) {
  PaletteSink sink;
  // The pixels are already in memory; they go through the same sink as a file's, so both routes
  // choose colours alike.
  if (!feed_raster(image, sink)) return {};
  return sink.palette(n);
}

PictureAnalysis analyze_picture(const std::filesystem::path& source,
                                const std::filesystem::path& thumbnails_dir, std::string_view id,
                                bool website, std::size_t palette_size) {
  SizeSink size;
  ThumbnailSink thumbnail(website);
  // The resampler, the costliest consumer, runs beside the decoder; the palette sample and the
  // size are cheap enough to take on the decoder's thread.
  PipelinedSink resample_aside(thumbnail);
  PaletteSink palette;
  TeeSink colour_and_size(palette, size);
  // A tee joins two sinks, so nesting one in the other feeds three consumers from one decode. Only
  // the thumbnail branch passes through the pipeline.
  TeeSink all(resample_aside, colour_and_size);
  PictureAnalysis result;
  bool decoded = decode_raster_file(source, all);
  resample_aside.finish();
  // Returns the default result, even though the size and some samples may already have been
  // collected.
  if (!decoded) return result;
  result.dimensions = size.size();
  // Without a thumbnail image the hash and thumbnail stay unset, while the dimensions and palette
  // are still reported.
  if (auto image = thumbnail.take()) {
    // Taken from the image in memory, so the hash does not depend on the file being written.
    result.perceptual_hash = thumbnail_hash(*image);
    result.thumbnail = write_thumbnail(*image, thumbnails_dir, id);
  }
  result.palette = palette.palette(palette_size);
  return result;
}

}  // namespace tavrin::media
