// The difference hash on real near copies: pictures made with ImageMagick (a fractal "photo" with
// shapes on it), then re-encoded, resized, converted between PNG and JPEG, or replaced by another
// view of the same scene or by another picture. The hash is taken the way the program takes it:
// from the thumbnail that analyze_picture makes from its one decode.
#include "media/perceptual_hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "library/duplicate_groups.hpp"
#include "media/media.hpp"

namespace tavrin::media {
namespace {

namespace fs = std::filesystem;

bool have_convert() { return std::system("convert -version >/dev/null 2>&1") == 0; }

void magick(const std::string& args) {
  const std::string cmd = "convert " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class PerceptualHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_convert()) GTEST_SKIP() << "ImageMagick is not installed";
    dir_ = fs::temp_directory_path() / ("tavrin-phash-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "thumbs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path at(const std::string& name) const { return dir_ / name; }
  std::uint64_t hash_of(const std::string& name) {
    PictureAnalysis a = analyze_picture(at(name), dir_ / "thumbs", "t");
    EXPECT_TRUE(a.perceptual_hash.has_value()) << name;
    return a.perceptual_hash.value_or(0);
  }
  // A scene: a seeded fractal landscape 960 x 720 with fine grain and a few shapes, as a
  // lossless master.
  void scene(const std::string& name, int seed) {
    magick("-size 960x720 -seed " + std::to_string(seed) +
           " plasma:fractal -attenuate 0.6 +noise Gaussian -fill '#f0e0a0'"
           " -draw 'circle 300,240 390,312' -fill '#203050' -draw 'rectangle 540,420 780,600' " +
           at(name).string());
  }
  fs::path dir_;
};

TEST_F(PerceptualHashTest, NearCopiesGroupAndOtherPicturesDoNot) {
  scene("a.png", 11);
  scene("b.png", 12);
  scene("c.png", 13);
  magick("logo: " + at("logo.png").string());
  magick("granite: -resize 960x720! " + at("granite.png").string());
  magick(at("a.png").string() + " -quality 92 " + at("a_q92.jpg").string());
  magick(at("a.png").string() + " -quality 40 " + at("a_q40.jpg").string());
  magick(at("a.png").string() + " -quality 10 " + at("a_q10.jpg").string());
  magick(at("a_q92.jpg").string() + " -quality 60 " + at("a_q92_q60.jpg").string());
  magick(at("a.png").string() + " -resize 50% " + at("a_half.png").string());
  magick(at("a.png").string() + " -resize 400x300 -quality 75 " + at("a_small.jpg").string());
  magick(at("a.png").string() + " -resize 120x90 " + at("a_tiny.png").string());
  magick(at("a.png").string() + " -resize 1920x1440 " + at("a_double.jpg").string());
  magick(at("a.png").string() + " -resize 960x640! " + at("a_squeezed.jpg").string());
  magick(at("a.png").string() + " -sharpen 0x1.5 " + at("a_sharpened.jpg").string());
  magick(at("a_q92.jpg").string() + " " + at("a_from_jpeg.png").string());
  magick(at("a.png").string() + " -quality 85 " + at("a.webp").string());
  magick(at("a.png").string() + " -modulate 104 " + at("a_brighter.jpg").string());
  // Another photograph of the same scene: the camera moved (a shifted crop), or zoomed in.
  magick(at("a.png").string() + " -crop 864x648+96+72 +repage " + at("a_shifted.jpg").string());
  // A border trimmed (5 % of each side, as a screenshot tool or a re-post does) is still the same
  // picture; a crop that moves the frame by a tenth is another view of the scene.
  magick(at("a.png").string() + " -crop 912x684+24+18 +repage " + at("a_nudged.jpg").string());
  magick(at("a.png").string() + " -crop 720x540+240+180 +repage -resize 960x720 " +
         at("a_zoomed.jpg").string());
  magick(at("a.png").string() + " -fill '#e03030' -draw 'circle 700,200 820,300' " +
         at("a_changed.jpg").string());
  magick(at("a.png").string() + " -flop " + at("a_mirrored.jpg").string());

  const std::uint64_t base = hash_of("a.png");
  struct Case {
    const char* file;
    bool near;
  };
  const Case cases[] = {
      {"a_q92.jpg", true},       {"a_q40.jpg", true},       {"a_q10.jpg", true},
      {"a_q92_q60.jpg", true},   {"a_half.png", true},      {"a_small.jpg", true},
      {"a_tiny.png", true},      {"a_double.jpg", true},    {"a_squeezed.jpg", true},
      {"a_sharpened.jpg", true}, {"a_from_jpeg.png", true}, {"a.webp", true},
      {"a_brighter.jpg", true},  {"a_nudged.jpg", true},    {"a_shifted.jpg", false},
      {"a_zoomed.jpg", false},   {"a_changed.jpg", false},  {"a_mirrored.jpg", false},
      {"b.png", false},          {"c.png", false},          {"logo.png", false},
      {"granite.png", false},
  };
  int worst_near = 0, closest_far = 64;
  for (const Case& c : cases) {
    const int d = hamming_distance(base, hash_of(c.file));
    std::printf("  %-16s %-5s distance %2d\n", c.file, c.near ? "near" : "far", d);
    if (c.near) {
      EXPECT_LE(d, kNearDuplicateThreshold) << c.file;
      worst_near = std::max(worst_near, d);
    } else {
      EXPECT_GT(d, kNearDuplicateThreshold) << c.file;
      closest_far = std::min(closest_far, d);
    }
  }
  std::printf("  threshold %d: near copies at most %d, other pictures at least %d\n",
              kNearDuplicateThreshold, worst_near, closest_far);
  // Unrelated pictures among themselves are far apart too.
  EXPECT_GT(hamming_distance(hash_of("b.png"), hash_of("c.png")), kNearDuplicateThreshold);
}

TEST_F(PerceptualHashTest, LowContrastPicturesKeepTheirHashThroughReEncoding) {
  // A pale sky over a faint landscape: neighbouring cells differ little, where a difference hash is
  // most easily disturbed.
  magick(
      "-size 960x720 gradient:'#9ab8d8'-'#d8e0e8' \\( -size 960x720 -seed 5 plasma:fractal "
      "-colorspace gray \\) -compose blend -define compose:args=12 -composite -depth 8 " +
      at("sky.png").string());
  magick(at("sky.png").string() + " -quality 30 " + at("sky_q30.jpg").string());
  magick(at("sky.png").string() + " -resize 25% -quality 70 " + at("sky_small.jpg").string());
  magick(at("sky.png").string() + " -quality 85 " + at("sky.webp").string());
  const std::uint64_t base = hash_of("sky.png");
  for (const char* f : {"sky_q30.jpg", "sky_small.jpg", "sky.webp"}) {
    const int d = hamming_distance(base, hash_of(f));
    std::printf("  %-16s near  distance %2d\n", f, d);
    EXPECT_LE(d, kNearDuplicateThreshold) << f;
  }
}

TEST(DifferenceHash, FollowsTheBrightnessOfNeighbouringCells) {
  // Brightness falling from left to right: every left cell brighter, all 64 bits set; rising:
  // none; flat: none.
  const std::uint32_t w = 90, h = 16;
  std::vector<std::uint8_t> falling(w * h), rising(w * h), flat(w * h, 128);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      falling[y * w + x] = static_cast<std::uint8_t>(255 - x * 2);
      rising[y * w + x] = static_cast<std::uint8_t>(x * 2);
    }
  EXPECT_EQ(difference_hash(w, h, 1, falling.data()), ~std::uint64_t{0});
  EXPECT_EQ(difference_hash(w, h, 1, rising.data()), 0u);
  EXPECT_EQ(difference_hash(w, h, 1, flat.data()), 0u);
  // Only the top row's first pair brighter on the left: bit 63 alone.
  std::vector<std::uint8_t> one(w * h, 100);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) one[y * w + x] = 200;
  EXPECT_EQ(difference_hash(w, h, 1, one.data()), std::uint64_t{1} << 63);
  // RGB weighs green most: a green-to-blue fall of equal sample values still reads as a fall.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) rgb[(y * w + x) * 3 + (x < w / 2 ? 1 : 2)] = 200;
  EXPECT_NE(difference_hash(w, h, 3, rgb.data()).value_or(0), 0u);
  // Pictures smaller than the grid still hash; nothing to hash gives no result.
  const std::uint8_t tiny[2] = {250, 5};
  // Cells 0-4 cover the bright pixel, 5-8 the dark one: in every row only pair 4 falls.
  EXPECT_EQ(difference_hash(2, 1, 1, tiny), 0x0808080808080808ull);
  EXPECT_FALSE(difference_hash(0, 5, 1, tiny).has_value());
  EXPECT_FALSE(difference_hash(5, 5, 5, tiny).has_value());
}

}  // namespace
}  // namespace tavrin::media
