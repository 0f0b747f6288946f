/*
 * Maps each pixel layout to its channel count and sample width, the two factors from which the
 * header computes pixel size and row stride.
 */
#include "media/raster.hpp"

namespace tavrin::media {

unsigned channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey8:
    case PixelLayout::Grey16:
      return 1;
    case PixelLayout::GreyAlpha8:
    case PixelLayout::GreyAlpha16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
      return 4;
  }
  // Reached only by a value outside the enumerators, which then counts as four channels.
  return 4;
}

unsigned bytes_per_sample(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey16:
    case PixelLayout::GreyAlpha16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16:
      return 2;
    default:
      return 1;
  }
}

bool has_alpha(PixelLayout layout) {
  unsigned c = channel_count(layout);
  return c == 2 || c == 4;
}

}  // namespace tavrin::media
