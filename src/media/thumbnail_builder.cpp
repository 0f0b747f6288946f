/*
 * Turns decoded rows into a small 8-bit picture and writes it as a JPEG. ThumbnailSink::begin
 * fixes the box, the channel count and one of two routes: a picture already at its target size has
 * its rows reduced straight into image_, while others stream through the resizer. take then hands
 * over the result once. fit_and_write runs that sequence for a picture in memory, hashes the
 * result and passes it to write_thumbnail.
 */
#include "media/thumbnail_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "base/plain_name.hpp"
#include "base/write_all.hpp"
#include "media/jpeg_encoder.hpp"
#include "media/perceptual_hash.hpp"

namespace tavrin::media {

namespace {

constexpr int kJpegQuality = 80;

std::uint32_t round_to_u32(double v) {
  // std::round rounds halves away from zero; the values are in [0, 2^32) by construction.
  return static_cast<std::uint32_t>(std::round(v));
}

// One decoded row reduced to 8-bit samples of the first `out_channels` channels.
void reduce_row(const std::uint8_t* in, PixelLayout layout, std::uint32_t width,
                unsigned out_channels, std::uint8_t* out) {
  const unsigned in_channels = channel_count(layout);
  if (bytes_per_sample(layout) == 1) {
    if (in_channels == out_channels) {
      std::memcpy(out, in, std::size_t{width} * out_channels);
      return;
    }
    // Only the leading channels are copied, so alpha is dropped without blending.
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < out_channels; ++c)
        out[x * out_channels + c] = in[x * in_channels + c];
    }
    return;
  }
  for (std::uint32_t x = 0; x < width; ++x) {
    for (unsigned c = 0; c < out_channels; ++c) {
      std::uint16_t v;
      std::memcpy(&v, in + (std::size_t{x} * in_channels + c) * 2, 2);
      // Adding half the divisor rounds to nearest: 32768 gives 8388607 / 65535 = 128, and 65535
      // gives 255.
      out[x * out_channels + c] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    }
  }
}

}  // namespace

Size thumbnail_box(std::uint32_t w, std::uint32_t h) {
  // The 1.0 term stops small pictures being enlarged. 1600 x 900 gives s = 0.25 and a 400 x 225
  // box.
  const double s = std::min({static_cast<double>(kThumbnailMaxSide) / w,
                             static_cast<double>(kThumbnailMaxSide) / h, 1.0});
  return {round_to_u32(w * s), round_to_u32(h * s)};
}

Size fit_size(std::uint32_t w, std::uint32_t h, Size box) {
  // Rounding can move the box off the picture's true ratio, so the tighter side decides: 1000 x 3
  // has the box 400 x 1, so r = 1/3 and the size is 333 x 1.
  const double r =
      std::min(static_cast<double>(box.width) / w, static_cast<double>(box.height) / h);
  return {std::max(1u, round_to_u32(w * r)), std::max(1u, round_to_u32(h * r))};
}

bool ThumbnailSink::begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept {
  // Cleared first so that each early return below leaves take with no result.
  ok_ = false;
  width_ = width;
  layout_ = layout;
  rows_used_ = height;
  if (website_) {
    // 64-bit arithmetic: 9 * w overflows 32 bits for widths the decoders allow.
    rows_used_ =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(height, std::uint64_t{width} * 9 / 16));
  }
  if (width == 0 || rows_used_ == 0) return true;
  const unsigned channels = channel_count(layout) <= 2 ? 1 : 3;
  image_.box = thumbnail_box(width, rows_used_);
  image_.channels = channels;
  identity_ = image_.box == Size{width, rows_used_};
  const Size size = identity_ ? image_.box : fit_size(width, rows_used_, image_.box);
  image_.width = size.width;
  image_.height = size.height;
  if (identity_) {
    try {
      image_.pixels.assign(std::size_t{size.width} * size.height * channels, 0);
    } catch (const std::bad_alloc&) {
      // Still true, because refusing would stop the decode for the other sink of a tee.
      return true;
    }
  } else if (!resizer_.init(width, rows_used_, layout, channels, size.width, size.height)) {
    return true;
  }
  ok_ = true;
  return true;
}

void ThumbnailSink::row(std::uint32_t y, const std::uint8_t* pixels) noexcept {
  // Website rows below the crop are skipped: a 1280-wide picture keeps at most its first 720 rows.
  if (!ok_ || y >= rows_used_) return;
  if (identity_) {
    reduce_row(pixels, layout_, width_, image_.channels,
               image_.pixels.data() + std::size_t{y} * width_ * image_.channels);
  } else {
    resizer_.push_row(pixels);
  }
}

std::optional<ThumbnailImage> ThumbnailSink::take() {
  if (!ok_) return std::nullopt;
  if (!identity_) {
    if (!resizer_.done()) return std::nullopt;
    image_.pixels = std::move(resizer_.output());
  }
  // A second take returns nothing, because image_ is moved out here.
  ok_ = false;
  return std::move(image_);
}

ThumbnailResult write_thumbnail(const ThumbnailImage& image,
                                const std::filesystem::path& thumbnails_dir, std::string_view id) {
  if (!is_plain_file_name(id)) return std::nullopt;
  std::vector<std::uint8_t> jpeg;
  // Encoding comes before open, whose O_TRUNC would empty an existing thumbnail even if the
  // encoder then failed.
  if (!encode_jpeg(image.pixels.data(), image.width, image.height, image.channels, kJpegQuality,
                   jpeg)) {
    return std::nullopt;
  }
  const std::filesystem::path path = thumbnail_path(thumbnails_dir, id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  bool ok = write_all(fd, {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()});
  // close can report a delayed write error, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return image.box;
}

ThumbnailResult fit_and_write(const Raster& raster, const std::filesystem::path& thumbnails_dir,
                              std::string_view id, std::optional<std::uint64_t>* hash) {
  ThumbnailSink sink;
  // ThumbnailSink accepts any picture, so false here means the pixel buffer does not match the
  // raster's size.
  if (!feed_raster(raster, sink)) return std::nullopt;
  auto image = sink.take();
  if (!image) return std::nullopt;
  if (hash != nullptr) *hash = thumbnail_hash(*image);
  return write_thumbnail(*image, thumbnails_dir, id);
}

std::optional<std::uint64_t> thumbnail_hash(const ThumbnailImage& image) {
  // difference_hash gets a bare pointer without a length, so the buffer size is checked first.
  if (image.pixels.size() != std::size_t{image.width} * image.height * image.channels)
    return std::nullopt;
  return difference_hash(image.width, image.height, image.channels, image.pixels.data());
}

}  // namespace tavrin::media
