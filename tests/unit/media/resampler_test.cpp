// The streaming Lanczos3 resampler against a direct evaluation of the same filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "fixtures.hpp"
#include "media/lanczos_resizer.hpp"

namespace tavrin::media {
namespace {

// Windowed sinc with three lobes: the formula is 0/0 at zero, so its limit 1 is returned directly,
// and from 3 outward the weight is exactly 0. Inner lobes can be negative, for example about
// -0.135 at 1.5.
double lanczos3(double x) {
  if (x == 0) return 1;
  if (std::abs(x) >= 3) return 0;
  const double px = M_PI * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Normalised weights of output index i over the input, pixel centres aligned.
std::vector<double> weights(std::uint32_t in, std::uint32_t out, std::uint32_t i) {
  // Shrinking widens the filter by the ratio. From 640 to 400 the ratio is 1.6, so output 0 is
  // centred at 0.8 and reaches 4.8 input pixels to each side. The floor of 1 keeps three pixels of
  // reach when not shrinking.
  const double ratio = double(in) / out, scale = std::max(ratio, 1.0), centre = (i + 0.5) * ratio;
  std::vector<double> w(in, 0.0);
  double total = 0;
  for (std::uint32_t x = 0; x < in; ++x) {
    w[x] = lanczos3((x + 0.5 - centre) / scale);
    total += w[x];
  }
  // Near an edge part of the filter falls outside the input; dividing by the sum found gives that
  // share to the pixels present, so a flat area keeps its level.
  for (double& v : w) v /= total;
  return w;
}

// Brings both depths to the 0 to 255 scale, so a 16-bit 257 reads as 1.0. The sample is copied out
// because the pixels are held as bytes.
double sample(const Raster& r, std::uint32_t x, std::uint32_t y, unsigned c) {
  const std::uint8_t* p = r.pixels.data() + r.stride() * y + r.bytes_per_pixel() * x;
  if (bytes_per_sample(r.layout) == 1) return p[c];
  std::uint16_t v;
  std::memcpy(&v, p + 2 * c, 2);
  return v * 255.0 / 65535.0;
}

TEST(Resampler, MatchesDirectEvaluation) {
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
    PixelLayout layout;
    // Channels the resizer puts out, which may be fewer than the layout holds: Rgba8 with 3 leaves
    // out alpha.
    unsigned channels;
  };
  const Case cases[] = {
      {640, 480, 400, 300, PixelLayout::Rgb8, 3},  {1000, 3, 333, 1, PixelLayout::Rgb8, 3},
      {37, 501, 5, 67, PixelLayout::Rgba8, 3},     {17, 13, 16, 13, PixelLayout::Grey8, 1},
      {5, 5, 1, 1, PixelLayout::GreyAlpha8, 1},    {3000, 2, 400, 1, PixelLayout::Rgb8, 3},
      {90, 1200, 30, 400, PixelLayout::Grey16, 1}, {64, 64, 63, 9, PixelLayout::Rgba16, 3},
  };
  std::mt19937 rng(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " -> " +
                 std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
    Raster in;
    in.width = c.in_w;
    in.height = c.in_h;
    in.layout = c.layout;
    in.pixels.resize(in.stride() * in.height);
    // Smooth content plus noise: both the filter's shape and its placement matter.
    const unsigned ch = channel_count(c.layout);
    const bool deep = bytes_per_sample(c.layout) == 2;
    for (std::uint32_t y = 0; y < c.in_h; ++y) {
      for (std::uint32_t x = 0; x < c.in_w; ++x) {
        std::uint8_t* p = in.pixels.data() + in.stride() * y + in.bytes_per_pixel() * x;
        for (unsigned k = 0; k < ch; ++k) {
          // Stays between 0.2 and 0.95, so neither cast below can overflow, and 8-bit samples run
          // from 51 to 242.
          double v = 0.5 + 0.3 * std::sin(x * 0.05 + k) * std::cos(y * 0.03) +
                     0.15 * (rng() % 1000) / 1000.0;
          if (deep) {
            auto s = static_cast<std::uint16_t>(v * 65535);
            std::memcpy(p + 2 * k, &s, 2);
          } else {
            p[k] = static_cast<std::uint8_t>(v * 255);
          }
        }
      }
    }
    LanczosResizer resizer;
    ASSERT_TRUE(resizer.init(c.in_w, c.in_h, c.layout, c.channels, c.out_w, c.out_h));
    for (std::uint32_t y = 0; y < c.in_h; ++y) {
      // Checked before each push, the last included, so the output may be complete only once the
      // final row is in.
      EXPECT_FALSE(resizer.done());
      resizer.push_row(in.pixels.data() + in.stride() * y);
    }
    ASSERT_TRUE(resizer.done());
    const auto& out = resizer.output();
    ASSERT_EQ(out.size(), std::size_t{c.out_w} * c.out_h * c.channels);
    // Separable direct evaluation in double precision: columns first, then rows.
    std::vector<std::vector<double>> wx(c.out_w), wy(c.out_h);
    for (std::uint32_t ox = 0; ox < c.out_w; ++ox) wx[ox] = weights(c.in_w, c.out_w, ox);
    for (std::uint32_t oy = 0; oy < c.out_h; ++oy) wy[oy] = weights(c.in_h, c.out_h, oy);
    std::vector<double> plane(std::size_t{c.in_w} * c.in_h);
    int worst = 0;
    for (unsigned k = 0; k < c.channels; ++k) {
      for (std::uint32_t y = 0; y < c.in_h; ++y)
        for (std::uint32_t x = 0; x < c.in_w; ++x)
          plane[std::size_t{y} * c.in_w + x] = sample(in, x, y, k);
      for (std::uint32_t oy = 0; oy < c.out_h; ++oy) {
        std::vector<double> column(c.in_w, 0.0);
        for (std::uint32_t y = 0; y < c.in_h; ++y) {
          // Rows beyond the filter's reach weigh exactly 0 and add nothing.
          if (wy[oy][y] == 0) continue;
          for (std::uint32_t x = 0; x < c.in_w; ++x)
            column[x] += wy[oy][y] * plane[std::size_t{y} * c.in_w + x];
        }
        for (std::uint32_t ox = 0; ox < c.out_w; ++ox) {
          double sum = 0;
          for (std::uint32_t x = 0; x < c.in_w; ++x) sum += wx[ox][x] * column[x];
          // Negative lobes can push a sum past either end, so it is clamped before rounding. This
          // is the only rounding on the reference side; both passes stay in double.
          const int want = static_cast<int>(std::lround(std::clamp(sum, 0.0, 255.0)));
          const int got = out[(std::size_t{oy} * c.out_w + ox) * c.channels + k];
          worst = std::max(worst, std::abs(got - want));
        }
      }
    }
    // The largest error over all channels of this case may be one level, which leaves room for
    // different rounding in the resizer.
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
}  // namespace tavrin::media
