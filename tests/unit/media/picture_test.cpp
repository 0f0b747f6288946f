// Raster pictures: thumbnails, website crops, dimensions and the decode-once analysis.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures.hpp"
#include "media/media.hpp"
#include "media/raster_decoder.hpp"
#include "media/thumbnail_builder.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

// JPEG is lossy: compare colours with a tolerance.
void expect_near(const std::vector<std::uint16_t>& got, std::vector<int> want, int tolerance = 6) {
  // The size check pins the channel count and keeps got[i] in range. A failed ASSERT leaves this
  // helper but not the calling test, which goes on with its next statement.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

// The box scales the longer side down to 400 and rounds the other: 1000x3 gives 3 * 400 / 1000 =
// 1.2, so 400x1. Fitting then keeps the proportions inside that box: at height 1 the width is 1000
// / 3, so 333. For 1001x1 the box height rounds to 0, yet the fitted size stays at least 1x1.
TEST(ThumbnailGeometry, BoxAndFit) {
  struct Case {
    std::uint32_t w, h;
    Size box, fit;
  };
  const Case cases[] = {
      {4000, 3000, {400, 300}, {400, 300}}, {300, 200, {300, 200}, {300, 200}},
      {1000, 3, {400, 1}, {333, 1}},        {3, 1000, {1, 400}, {1, 333}},
      {1200, 675, {400, 225}, {400, 225}},  {1600, 600, {400, 150}, {400, 150}},
      {401, 401, {400, 400}, {400, 400}},   {1001, 1, {400, 0}, {1, 1}},
      {500, 1250, {160, 400}, {160, 400}},  {2000, 1999, {400, 400}, {400, 400}},
      {800, 401, {400, 201}, {400, 201}},   {800, 5, {400, 3}, {400, 3}},  // halves round up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_box(c.w, c.h), c.box) << c.w << "x" << c.h;
    // Fitting starts from the expected box, not the computed one, so a mistake in thumbnail_box
    // does not also show up as a failure here.
    EXPECT_EQ(fit_size(c.w, c.h, c.box), c.fit) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, SizesAndResultsByFormat) {
  TempDir dir;
  struct Case {
    std::string name;
    Raster picture;
    // What generate_thumbnail returns is the box, while the JPEG on disk has the fitted size. The
    // two are kept apart because they differ for very thin pictures.
    Size result;
    Size written;
    unsigned channels;
  };
  std::vector<Case> cases;
  cases.push_back({"photo.jpg",
                   testing::solid(4000, 3000, PixelLayout::Rgb8, {10, 120, 200}),
                   {400, 300},
                   {400, 300},
                   3});
  // Pictures that already fit within 400 keep their size; nothing is enlarged.
  cases.push_back({"small.png",
                   testing::solid(300, 200, PixelLayout::Rgb8, {200, 30, 60}),
                   {300, 200},
                   {300, 200},
                   3});
  // The one case where the two sizes part: the call reports 400x1, but the file is 333x1.
  cases.push_back({"strip.png",
                   testing::solid(1000, 3, PixelLayout::Rgb8, {90, 90, 200}),
                   {400, 1},
                   {333, 1},
                   3});
  cases.push_back(
      {"grey.jpg", testing::solid(800, 600, PixelLayout::Grey8, {77}), {400, 300}, {400, 300}, 1});
  cases.push_back(
      {"grey16.png", testing::solid(50, 40, PixelLayout::Grey16, {40000}), {50, 40}, {50, 40}, 1});
  // Alpha is dropped rather than turned into colour: grey with alpha ends as one channel, and RGBA
  // as three.
  cases.push_back({"greyalpha.png",
                   testing::solid(900, 90, PixelLayout::GreyAlpha8, {150, 0}),
                   {400, 40},
                   {400, 40},
                   1});
  cases.push_back({"deep.png",
                   testing::solid(20, 10, PixelLayout::Rgba16, {65535, 0, 40000, 9}),
                   {20, 10},
                   {20, 10},
                   3});
  cases.push_back({"lossless.webp",
                   testing::solid(640, 480, PixelLayout::Rgba8, {1, 2, 250, 255}),
                   {400, 300},
                   {400, 300},
                   3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / c.name;
    // The file must be written in the format its extension names, because the decoder is picked by
    // extension and refuses other content.
    if (c.name.ends_with(".jpg")) {
      testing::write_jpeg(source, c.picture);
    } else if (c.name.ends_with(".webp")) {
      testing::write_webp(source, c.picture);
    } else {
      testing::write_png(source, c.picture);
    }
    auto result = generate_thumbnail(source, dir.path(), "id-" + c.name);
    // The result is dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.result);
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "id-" + c.name));
    EXPECT_EQ(Size(thumb.width, thumb.height), c.written);
    EXPECT_EQ(channel_count(thumb.layout), c.channels);
  }
}

// The sources are one flat colour, so shrinking cannot alter it. A wrong value at the centre then
// points to sample conversion, channel order or alpha handling, with the tolerance covering JPEG
// loss.
TEST(Thumbnail, PixelsSurviveTheReduction) {
  TempDir dir;
  // Transparent pixels keep their stored colour (no compositing onto a background).
  testing::write_png(dir / "clear.png",
                     testing::solid(300, 200, PixelLayout::Rgba8, {200, 30, 60, 0}));
  // 16-bit samples are scaled to 8 bits: 40000 -> 156, not clipped to 255.
  testing::write_png(dir / "deep.png",
                     testing::solid(30, 20, PixelLayout::Rgb16, {40000, 0, 65535}));
  // 20000 of 65535 is 77.8 of 255, hence the expected 78. The one-element colour in the table also
  // demands that grey stays a single channel.
  testing::write_png(dir / "grey16.png", testing::solid(30, 20, PixelLayout::Grey16, {20000}));
  // Interlaced PNGs are decoded whole before rows are handed on.
  testing::write_png(dir / "adam7.png", testing::solid(640, 64, PixelLayout::Rgb8, {0, 200, 0}),
                     true);
  struct Case {
    std::string name;
    std::vector<int> colour;
  };
  const Case cases[] = {{"clear.png", {200, 30, 60}},
                        {"deep.png", {156, 0, 255}},
                        {"grey16.png", {78}},
                        {"adam7.png", {0, 200, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(generate_thumbnail(dir / c.name, dir.path(), c.name));
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), c.name));
    expect_near(testing::at(thumb, thumb.width / 2, thumb.height / 2), c.colour);
  }
}

// The encoder's quality shows in the file as its luminance quantisation table: the standard
// table (in natural order) scaled to 40 %, as the usual 1-to-100 scale gives for quality 80.
TEST(Thumbnail, EncodedAtQualityEighty) {
  TempDir dir;
  testing::write_png(dir / "a.png", testing::solid(64, 48, PixelLayout::Rgb8, {200, 30, 30}));
  ASSERT_TRUE(generate_thumbnail(dir / "a.png", dir.path(), "q"));
  // clang-format off
  const unsigned standard[64] = {
      16, 11, 10, 16,  24,  40,  51,  61,
      12, 12, 14, 19,  26,  58,  60,  55,
      14, 13, 16, 24,  40,  57,  69,  56,
      14, 17, 22, 29,  51,  87,  80,  62,
      18, 22, 37, 56,  68, 109, 103,  77,
      24, 35, 55, 64,  81, 104, 113,  92,
      49, 64, 78, 87, 103, 121, 120, 101,
      72, 92, 95, 98, 112, 100, 103,  99};
  // clang-format on
  std::FILE* f = std::fopen(thumbnail_path(dir.path(), "q").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before the decompressor is created, since libjpeg reports
  // failures through it from that call on.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  // Reading the header is enough: the quantisation tables stand before the image data, so no
  // pixels need decoding.
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  ASSERT_NE(cinfo.quant_tbl_ptrs[0], nullptr);
  // Adding 50 before the integer division rounds to nearest: 16 becomes (640 + 50) / 100 = 6, and
  // 121 becomes 4890 / 100 = 48. libjpeg keeps quantval in natural order too, so the same index
  // fits both tables.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[i], (standard[i] * 40 + 50) / 100) << i;
  jpeg_destroy_decompress(&cinfo);
  // Destroying the decompressor frees libjpeg's memory but leaves the stream open; it belongs to
  // whoever opened it.
  std::fclose(f);
}

TEST(Thumbnail, ResamplingKeepsLayoutInPlace) {
  TempDir dir;
  // Left half red, right half blue, with a green band across the top tenth.
  Raster r = testing::solid(1000, 800, PixelLayout::Rgb8, {255, 0, 0});
  testing::fill(r, 500, 0, 1000, 800, {0, 0, 255});
  // Painted after the blue half so that the band covers the top of both halves.
  testing::fill(r, 0, 0, 1000, 80, {0, 255, 0});
  testing::write_png(dir / "halves.png", r);
  ASSERT_EQ(generate_thumbnail(dir / "halves.png", dir.path(), "h"), Size(400, 320));
  Raster t = testing::read_jpeg(thumbnail_path(dir.path(), "h"));
  // The reduction is 0.4, so these points map back to source (125, 500), (875, 500) and (500, 25).
  // They lie well away from the colour edges, where resampling and JPEG blur neighbours together.
  // A mirrored, flipped or channel-swapped thumbnail would miss at least one of them.
  expect_near(testing::at(t, 50, 200), {255, 0, 0}, 10);
  expect_near(testing::at(t, 350, 200), {0, 0, 255}, 10);
  expect_near(testing::at(t, 200, 10), {0, 255, 0}, 10);
}

TEST(WebsiteThumbnail, KeepsTheFirstScreen) {
  TempDir dir;
  struct Case {
    std::uint32_t w, h;
    Size result;
  };
  // 1200 wide keeps 1200 * 9 / 16 = 675 of 5000 rows, which scale to 225. 1600 wide could keep 900
  // rows but has 600, so the whole page is used. A zero size marks the case where no thumbnail is
  // expected.
  const Case cases[] = {{1200, 5000, {400, 225}}, {1600, 600, {400, 150}}, {1, 50, {0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Red first screen (16:9 of the width), blue below it.
    Raster r = testing::solid(c.w, c.h, PixelLayout::Rgb8, {255, 0, 0});
    // For 1600x600 the blue would start at row 900, below the last row, so that page stays red
    // throughout.
    testing::fill(r, 0, c.w * 9 / 16, c.w, c.h, {0, 0, 255});
    testing::write_png(dir / "page.png", r);
    auto result = generate_website_thumbnail(dir / "page.png", dir.path(), "page");
    if (c.result.width == 0) {
      // floor(9 * 1 / 16) = 0 rows: nothing to picture.
      EXPECT_FALSE(result);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.result);
    Raster t = testing::read_jpeg(thumbnail_path(dir.path(), "page"));
    EXPECT_EQ(Size(t.width, t.height), c.result);
    // The bottom row is where blue would first appear if the crop reached too far down.
    expect_near(testing::at(t, t.width / 2, t.height - 1), {255, 0, 0}, 10);
  }
}

TEST(Dimensions, WholeDecodeRequired) {
  TempDir dir;
  Raster r = testing::solid(321, 123, PixelLayout::Rgb8, {1, 2, 3});
  testing::write_png(dir / "ok.png", r);
  // The capital extension checks that the choice of decoder ignores case.
  testing::write_jpeg(dir / "ok.JPG", r);
  EXPECT_EQ(get_image_dimensions(dir / "ok.png"), Size(321, 123));
  EXPECT_EQ(get_image_dimensions(dir / "ok.JPG"), Size(321, 123));

  // Truncated files have a good header but no whole picture.
  for (const char* name : {"ok.png", "ok.JPG"}) {
    auto bytes = testing::read_bytes(dir / name);
    // Two thirds of the file still holds the header with 321x123, so an implementation that reads
    // sizes from the header alone would wrongly succeed below.
    bytes.resize(bytes.size() * 2 / 3);
    const auto cut = dir / (std::string("cut-") + name);
    testing::write_bytes(cut, bytes);
    EXPECT_FALSE(get_image_dimensions(cut)) << name;
    EXPECT_FALSE(generate_thumbnail(cut, dir.path(), "cut")) << name;
    EXPECT_TRUE(extract_dominant_colors(cut, 5).empty()) << name;
  }
  // Both cut files used the id "cut", so one check after the loop covers both: a failed decode
  // leaves no thumbnail behind.
  EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "cut")));
}

// Valid JPEG or PNG bytes under the wrong, an unsupported or no extension are refused just like a
// missing file. Nothing looks at the content to pick another decoder.
TEST(Decoding, ChosenByExtensionOnly) {
  TempDir dir;
  Raster r = testing::solid(40, 30, PixelLayout::Rgb8, {1, 2, 3});
  testing::write_jpeg(dir / "jpeg.png", r);
  testing::write_png(dir / "png.jpg", r);
  testing::write_png(dir / "png.bmp", r);
  testing::write_png(dir / "noext", r);
  for (const char* name : {"jpeg.png", "png.jpg", "png.bmp", "noext", "missing.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(get_image_dimensions(dir / name));
    EXPECT_FALSE(generate_thumbnail(dir / name, dir.path(), name));
    EXPECT_TRUE(extract_dominant_colors(dir / name, 5).empty());
    // The combined call reports failure through empty fields, not through an exception.
    auto all = analyze_picture(dir / name, dir.path(), name);
    EXPECT_FALSE(all.dimensions);
    EXPECT_FALSE(all.thumbnail);
    EXPECT_TRUE(all.palette.empty());
    // Checked after both calls that could have written this path, so it holds for the separate and
    // the combined route.
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), name)));
  }
}

TEST(Decoding, FirstFrameOfAnimations) {
  TempDir dir;
  // GIF: a 20x10 first frame at (10, 5) on a 40x30 screen; the rest of the screen is transparent.
  testing::write_gif(dir / "anim.gif", 40, 30,
                     {testing::solid(20, 10, PixelLayout::Rgb8, {255, 0, 0}),
                      testing::solid(40, 30, PixelLayout::Rgb8, {0, 0, 255})},
                     {{10, 5}, {0, 0}});
  // Decoded directly because the alpha checked below cannot be seen in a JPEG thumbnail.
  auto gif = decode_raster(dir / "anim.gif");
  ASSERT_TRUE(gif);
  EXPECT_EQ(Size(gif->width, gif->height), Size(40, 30));
  EXPECT_EQ(gif->layout, PixelLayout::Rgba8);
  // The first frame covers columns 10 to 29 and rows 5 to 14, so (15, 10) is inside it and the two
  // corners checked next are outside. The second frame fills the whole screen, so blending it in
  // would make those corners opaque.
  EXPECT_EQ(testing::at(*gif, 15, 10), (std::vector<std::uint16_t>{255, 0, 0, 255}));
  EXPECT_EQ(testing::at(*gif, 0, 0)[3], 0);
  EXPECT_EQ(testing::at(*gif, 39, 29)[3], 0);
  // Five colours are asked for and one comes back: the 1000 transparent pixels around the 200 red
  // ones add no entry. The palette is coarser than the pixels, giving 252, 4, 4 for 255, 0, 0.
  EXPECT_EQ(extract_dominant_colors(dir / "anim.gif", 5), std::vector<std::string>{"#FC0404"});

  testing::write_animated_webp(dir / "anim.webp",
                               {testing::solid(32, 16, PixelLayout::Rgba8, {0, 255, 0, 255}),
                                testing::solid(32, 16, PixelLayout::Rgba8, {255, 0, 0, 255})});
  auto webp = decode_raster(dir / "anim.webp");
  ASSERT_TRUE(webp);
  EXPECT_EQ(Size(webp->width, webp->height), Size(32, 16));
  EXPECT_EQ(testing::at(*webp, 5, 5), (std::vector<std::uint16_t>{0, 255, 0, 255}));
}

TEST(Decoding, TransparentIndexOfGif) {
  TempDir dir;
  // Black pixels take palette index 0, which the graphic control extension marks transparent.
  Raster frame = testing::solid(8, 8, PixelLayout::Rgb8, {9, 9, 9});
  testing::fill(frame, 0, 0, 8, 1, {0, 0, 0});
  testing::write_gif(dir / "t.gif", 8, 8, {frame}, {{0, 0}}, /*transparent0=*/true);
  auto gif = decode_raster(dir / "t.gif");
  ASSERT_TRUE(gif);
  // Just the alpha is pinned for a transparent pixel; its colour is left open. Row 1, right below,
  // must stay opaque.
  EXPECT_EQ(testing::at(*gif, 3, 0)[3], 0);
  EXPECT_EQ(testing::at(*gif, 3, 1), (std::vector<std::uint16_t>{9, 9, 9, 255}));
}

TEST(AnalyzePicture, MatchesTheSeparateCalls) {
  TempDir dir;
  Raster photo = testing::solid(900, 700, PixelLayout::Rgb8, {30, 200, 90});
  testing::fill(photo, 0, 0, 300, 700, {220, 10, 10});
  testing::write_jpeg(dir / "photo.jpg", photo);
  Raster clear = testing::solid(100, 500, PixelLayout::Rgba8, {0, 0, 250, 255});
  // A website crop of this picture keeps 100 * 9 / 16 = 56 rows, which are wholly transparent. A
  // palette taken from the crop instead of the full picture would therefore miss the blue half and
  // fail the comparison.
  testing::fill(clear, 0, 0, 100, 250, {255, 255, 255, 0});
  testing::write_png(dir / "clear.png", clear);
  testing::write_webp(dir / "still.webp", photo);
  testing::write_gif(dir / "g.gif", 30, 30, {testing::solid(30, 30, PixelLayout::Rgb8, {5, 5, 5})},
                     {{0, 0}});
  for (const char* name : {"photo.jpg", "clear.png", "still.webp", "g.gif"}) {
    for (bool website : {false, true}) {
      SCOPED_TRACE(std::string(name) + (website ? " website" : ""));
      const auto source = dir / name;
      auto once = analyze_picture(source, dir.path(), "once", website, 5);
      auto thumb = website ? generate_website_thumbnail(source, dir.path(), "separate")
                           : generate_thumbnail(source, dir.path(), "separate");
      // This call knows nothing of the website flag, so equality means the combined call reports
      // the full picture's size even when its thumbnail is cropped. The palette is held to the
      // same rule.
      EXPECT_EQ(once.dimensions, get_image_dimensions(source));
      // Equality alone would also hold if both sides were empty, so success is asserted
      // separately, here and for the thumbnail.
      EXPECT_TRUE(once.dimensions);
      EXPECT_EQ(once.thumbnail, thumb);
      EXPECT_TRUE(once.thumbnail);
      EXPECT_EQ(once.palette, extract_dominant_colors(source, 5));
      // The two routes use different ids; with a shared one the file would be compared with
      // itself. Identical bytes mean the same crop, resampling and encoder settings.
      EXPECT_EQ(testing::read_bytes(thumbnail_path(dir.path(), "once")),
                testing::read_bytes(thumbnail_path(dir.path(), "separate")));
    }
  }
}

TEST(WriteThumbnail, MissingFolderOrBadIdGivesNothing) {
  TempDir dir;
  testing::write_png(dir / "a.png", testing::solid(10, 10, PixelLayout::Rgb8, {1, 2, 3}));
  EXPECT_FALSE(generate_thumbnail(dir / "a.png", dir / "no-such-folder", "x"));
  // A missing target folder is a failure, not something to create on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  // An id that would lead out of the thumbnail folder is refused, as is an empty one.
  EXPECT_FALSE(generate_thumbnail(dir / "a.png", dir.path(), "../escape"));
  EXPECT_FALSE(generate_thumbnail(dir / "a.png", dir.path(), ""));
  // An existing thumbnail is replaced.
  testing::write_bytes(thumbnail_path(dir.path(), "x"), std::vector<std::uint8_t>(100000, 7));
  ASSERT_TRUE(generate_thumbnail(dir / "a.png", dir.path(), "x"));
  // The filler bytes are no JPEG, so a readable width shows the new picture took their place. It
  // is 10 because small sources are not enlarged.
  EXPECT_EQ(testing::read_jpeg(thumbnail_path(dir.path(), "x")).width, 10u);
}

}  // namespace
}  // namespace tavrin::media
