// JPEG encoding of thumbnails with libjpeg-turbo: baseline, 8-bit grey or RGB.
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin::media {

// Encodes `pixels` (width * height * channels bytes, channels 1 = grey or 3 = RGB) as a baseline
// JPEG of the given quality (1..100) into `out`. Returns false on any encoder error.
bool encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                 unsigned channels, int quality, std::vector<std::uint8_t>& out);

}  // namespace tavrin::media
