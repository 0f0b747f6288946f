// Raster decoders: JPEG (libjpeg-turbo), PNG (libspng), GIF (giflib), WebP (libwebp), HEIF and
// AVIF (libheif), TIFF (libtiff) and BMP (our own), each streaming the whole picture (the first
// frame of an animation, the primary picture of a HEIF file, the first page of a TIFF) into a
// RowSink.
//
// A decoder succeeds only when the picture decoded completely and cleanly: truncated or corrupt
// data, a decoder warning about it, or a picture over kMaxDecodedBytes (checked before the
// picture's memory is allocated) is a failure. Nothing is logged or printed.
//
// Thread-safety: reentrant; each call owns its decoder state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>

#include "media/raster.hpp"
#include "media/row_sink.hpp"

namespace tavrin::media {

enum class RasterFormat { Jpeg, Png, Gif, Webp, Heif, Tiff, Bmp };

// The decoder for a file name's extension (jpg, jpeg, png, gif, webp, heic, heif, avif, tif,
// tiff, bmp; any case), or none.
std::optional<RasterFormat> raster_format_for(const std::filesystem::path& path);

// Decode from an open stream positioned at the start of the data. The stream stays open.
bool decode_jpeg(std::FILE* file, RowSink& sink);
bool decode_png(std::FILE* file, RowSink& sink);
bool decode_gif(std::FILE* file, RowSink& sink);
bool decode_webp(std::FILE* file, RowSink& sink);
bool decode_heif(std::FILE* file, RowSink& sink);  // HEIC, HEIF and AVIF
bool decode_tiff(std::FILE* file, RowSink& sink);
bool decode_bmp(std::FILE* file, RowSink& sink);

bool decode_raster_stream(RasterFormat format, std::FILE* file, RowSink& sink);

// Opens `path`, picks the decoder by its extension and decodes it into `sink`.
bool decode_raster_file(const std::filesystem::path& path, RowSink& sink);

// Decodes a picture held in memory (used by the fuzz targets and tests).
bool decode_raster_bytes(RasterFormat format, std::span<const std::uint8_t> bytes, RowSink& sink);

// The whole decoded picture, or none.
std::optional<Raster> decode_raster(const std::filesystem::path& path);

}  // namespace tavrin::media
