/*
 * Chooses a decoder for a picture and runs it over a stdio stream that pushes rows into the
 * caller's sink. A path goes through the extension lookup, is opened and buffered, and then joins
 * the in-memory route at decode_raster_stream, which dispatches on the format. The file's contents
 * play no part in the choice. FilePtr closes the stream on each return path, since the decoders
 * leave it open.
 */
#include "media/raster_decoder.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

namespace tavrin::media {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::optional<RasterFormat> raster_format_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // tolower is undefined for negative values other than EOF, so bytes pass through unsigned char.
  // The extension keeps its dot and is only the last one: "a.tar.PNG" gives ".png".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".jpg" || ext == ".jpeg") return RasterFormat::Jpeg;
  if (ext == ".png") return RasterFormat::Png;
  if (ext == ".gif") return RasterFormat::Gif;
  if (ext == ".webp") return RasterFormat::Webp;
  if (ext == ".heic" || ext == ".heif" || ext == ".avif") return RasterFormat::Heif;
  if (ext == ".tif" || ext == ".tiff") return RasterFormat::Tiff;
  if (ext == ".bmp") return RasterFormat::Bmp;
  return std::nullopt;
}

bool decode_raster_stream(RasterFormat format, std::FILE* file, RowSink& sink) {
  switch (format) {
    case RasterFormat::Jpeg:
      return decode_jpeg(file, sink);
    case RasterFormat::Png:
      return decode_png(file, sink);
    case RasterFormat::Gif:
      return decode_gif(file, sink);
    case RasterFormat::Webp:
      return decode_webp(file, sink);
    case RasterFormat::Heif:
      return decode_heif(file, sink);
    case RasterFormat::Tiff:
      return decode_tiff(file, sink);
    case RasterFormat::Bmp:
      return decode_bmp(file, sink);
  }
  return false;
}

bool decode_raster_file(const std::filesystem::path& path, RowSink& sink) {
  auto format = raster_format_for(path);
  if (!format) return false;
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return false;
  // Larger reads than stdio's default page-sized buffer: fewer system calls on big photos.
  std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);
  // setvbuf is only allowed before the first read, so decoding must come after it.
  return decode_raster_stream(*format, file.get(), sink);
}

bool decode_raster_bytes(RasterFormat format, std::span<const std::uint8_t> bytes, RowSink& sink) {
  if (bytes.empty()) return false;
  // The stream is opened for reading only, so the const_cast does not lead to a write into the
  // caller's bytes.
  FilePtr file(fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb"));
  if (!file) return false;
  return decode_raster_stream(format, file.get(), sink);
}

std::optional<Raster> decode_raster(const std::filesystem::path& path) {
  RasterSink sink;
  if (!decode_raster_file(path, sink)) return std::nullopt;
  // raster() returns an lvalue reference, so without the move the whole pixel buffer would be
  // copied.
  return std::move(sink.raster());
}

}  // namespace tavrin::media
