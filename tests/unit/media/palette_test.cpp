// Dominant colours: buckets, ranking, the distance rule, alpha and the sampling grid.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "media/media.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

// A 64 x 64 RGBA picture made of runs of colours, filled row by row.
struct Run {
  // Number of consecutive pixels. The counts of one picture may add up to 4096 (64 x 64) at most,
  // or the last rows would fall outside it.
  int count;
  std::uint16_t r, g, b, a;
};
Raster runs(const std::vector<Run>& parts) {
  // Starts fully transparent, so pixels that no run covers keep alpha 0 and should not be counted.
  Raster raster = testing::solid(64, 64, PixelLayout::Rgba8, {0, 0, 0, 0});
  int i = 0;
  for (const Run& run : parts)
    for (int k = 0; k < run.count; ++k, ++i)
      testing::put(raster, i % 64, i / 64, {run.r, run.g, run.b, run.a});
  return raster;
}

TEST(Palette, Cases) {
  using P = std::vector<std::string>;
  struct Case {
    const char* name;
    Raster picture;
    std::size_t n;
    P want;
  };
  // The expected colours are the centres of buckets 8 wide: 255 falls in 248 to 255 and gives 252
  // (FC), 0 gives 4 (04), 100 gives 100 (64). The pair 100 and 156 lands on centres 56 apart and
  // the weaker one is dropped; 100 and 164 land 64 apart and both stay.
  const Case cases[] = {
      {"near shade left out",
       runs({{2458, 255, 0, 0, 255}, {1229, 250, 10, 10, 255}, {409, 0, 0, 255, 255}}),
       5,
       {"#FC0404", "#0404FC"}},
      {"white", testing::solid(64, 64, PixelLayout::Rgb8, {255, 255, 255}), 5, {"#FCFCFC"}},
      {"black", testing::solid(10, 10, PixelLayout::Grey8, {0}), 5, {"#040404"}},
      {"56 apart: one", runs({{3000, 100, 0, 0, 255}, {1096, 156, 0, 0, 255}}), 5, {"#640404"}},
      {"64 apart: both",
       runs({{3000, 100, 0, 0, 255}, {1096, 164, 0, 0, 255}}),
       5,
       {"#640404", "#A40404"}},
      {"alpha 127 skipped", testing::solid(64, 64, PixelLayout::Rgba8, {9, 9, 9, 127}), 5, {}},
      {"alpha 128 counts",
       testing::solid(64, 64, PixelLayout::Rgba8, {9, 9, 9, 128}),
       5,
       {"#0C0C0C"}},
      {"n caps the palette",
       runs({{1000, 255, 0, 0, 255},
             {900, 0, 255, 0, 255},
             {800, 0, 0, 255, 255},
             {700, 255, 255, 0, 255},
             {600, 0, 255, 255, 255},
             {96, 255, 0, 255, 255}}),
       3,
       {"#FC0404", "#04FC04", "#0404FC"}},
      {"three buckets, n = 5",
       runs({{2000, 255, 0, 0, 255}, {1500, 0, 255, 0, 255}, {596, 0, 0, 255, 255}}),
       5,
       {"#FC0404", "#04FC04", "#0404FC"}},
      {"transparent rest skipped", runs({{100, 0, 0, 255, 255}}), 5, {"#0404FC"}},
      {"16-bit scaled",
       testing::solid(3, 3, PixelLayout::Rgb16, {65535, 32896, 0}),
       5,
       {"#FC8404"}},
      {"grey alpha", testing::solid(3, 3, PixelLayout::GreyAlpha8, {200, 255}), 5, {"#CCCCCC"}},
      {"empty picture", Raster{}, 5, {}},
  };
  for (const Case& c : cases) {
    // The whole list is compared, so rank order and length count as well as the colours.
    EXPECT_EQ(extract_dominant_colors_from_image(c.picture, c.n), c.want) << c.name;
  }
}

TEST(Palette, SamplesTheWholePictureOnAGrid) {
  // 640 x 64: the sample takes every tenth column, so each of the 4 vertical stripes of 160
  // columns gives 16 sample columns; frequency follows stripe area, not the first rows.
  Raster r = testing::solid(640, 64, PixelLayout::Rgb8, {255, 0, 0});
  // One stripe stays red and three turn blue: 16 sample columns against 48. Blue must lead
  // although every row starts with red.
  testing::fill(r, 160, 0, 640, 64, {0, 0, 255});
  EXPECT_EQ(extract_dominant_colors_from_image(r, 5),
            (std::vector<std::string>{"#0404FC", "#FC0404"}));
  // A picture smaller than the grid is enlarged: 2 x 2 with one blue pixel out of four.
  Raster tiny = testing::solid(2, 2, PixelLayout::Rgb8, {255, 0, 0});
  // Red holds three quarters of the enlarged picture and blue one quarter, so red ranks first.
  testing::put(tiny, 1, 1, {0, 0, 255});
  EXPECT_EQ(extract_dominant_colors_from_image(tiny, 5),
            (std::vector<std::string>{"#FC0404", "#0404FC"}));
}

TEST(Palette, FromFiles) {
  TempDir dir;
  testing::write_png(dir / "clear.png", testing::solid(64, 64, PixelLayout::Rgba8, {255, 0, 0, 0}));
  testing::write_png(dir / "a127.png",
                     testing::solid(64, 64, PixelLayout::Rgba8, {255, 0, 0, 127}));
  testing::write_png(dir / "a128.png",
                     testing::solid(64, 64, PixelLayout::Rgba8, {255, 0, 0, 128}));
  testing::write_jpeg(dir / "white.jpg",
                      testing::solid(64, 64, PixelLayout::Rgb8, {255, 255, 255}));
  // JPEG data under a PNG name: the extension picks the decoder, which then fails, and the failure
  // shows as an empty palette.
  testing::write_jpeg(dir / "white.png",
                      testing::solid(64, 64, PixelLayout::Rgb8, {255, 255, 255}));
  EXPECT_TRUE(extract_dominant_colors(dir / "clear.png", 5).empty());
  EXPECT_TRUE(extract_dominant_colors(dir / "a127.png", 5).empty());
  // The colour is taken as stored, not blended with a background. This file also shows that the
  // empty result for alpha 127 comes from the alpha and not from a failed read, as the two files
  // differ in nothing else.
  EXPECT_EQ(extract_dominant_colors(dir / "a128.png", 5), std::vector<std::string>{"#FC0404"});
  EXPECT_EQ(extract_dominant_colors(dir / "white.jpg", 5), std::vector<std::string>{"#FCFCFC"});
  EXPECT_TRUE(extract_dominant_colors(dir / "white.png", 5).empty());  // JPEG bytes, .png name
}

}  // namespace
}  // namespace tavrin::media
