// SVG drawings: intrinsic size, render scale, the background rule and failures.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "media/media.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the path is returned. An existing file of that name is replaced.
std::filesystem::path write_svg(const TempDir& dir, const std::string& name,
                                const std::string& text) {
  auto path = dir / name;
  std::ofstream(path) << text;
  return path;
}

std::string svg(const std::string& attributes, const std::string& body) {
  return "<svg xmlns='http://www.w3.org/2000/svg' " + attributes + ">" + body + "</svg>";
}

TEST(Svg, SizesAndRenderScale) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string attributes;
    // A width of 10.2 is reported as 11.
    Size dimensions;  // the drawing's own size, rounded up
    // The expected sizes are four times the drawing, unless the longer side would pass 800:
    // 1600x400 comes down to 800x200. Scaling starts from the unrounded size, so 10.2 gives 40.8
    // and then 41, where the rounded 11 would give 44.
    Size render;      // the transparent rendering
    // The rendering fitted into 400 pixels on its longer side and not enlarged: 800x200 becomes
    // 400x100, while 96x96 stays.
    Size box;         // the thumbnail's target box
  };
  const Case cases[] = {
      {"icon", "width='24' height='24'", {24, 24}, {96, 96}, {96, 96}},
      {"banner", "width='1600' height='400'", {1600, 400}, {800, 200}, {400, 100}},
      {"fraction", "width='10.2' height='5'", {11, 5}, {41, 20}, {41, 20}},
      {"inches", "width='1in' height='0.5in'", {96, 48}, {384, 192}, {384, 192}},
      {"viewbox only", "viewBox='0 0 300 150'", {300, 150}, {800, 400}, {400, 200}},
      {"percent of viewbox",
       "width='50%' height='100%' viewBox='0 0 300 150'",
       {150, 150},
       {600, 600},
       {400, 400}},
      {"width and viewbox", "width='200' viewBox='0 0 100 50'", {200, 50}, {800, 200}, {400, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same source and thumbnail names. Neighbouring cases expect different
    // boxes, so a thumbnail left from the case before would fail the size check.
    auto source = write_svg(dir, "d.svg", svg(c.attributes, "<rect width='100%' height='100%'/>"));
    auto result = generate_svg_thumbnail(source, dir.path(), "d");
    ASSERT_TRUE(result);
    EXPECT_EQ(Size(result->width, result->height), c.dimensions);
    EXPECT_EQ(Size(result->image.width, result->image.height), c.render);
    EXPECT_EQ(result->image.layout, PixelLayout::Rgba8);
    // Four bytes a pixel with no padding between rows.
    EXPECT_EQ(result->image.pixels.size(), std::size_t{c.render.width} * c.render.height * 4);
    EXPECT_EQ(Size(result->thumb_width, result->thumb_height), c.box);
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "d"));
    EXPECT_EQ(Size(thumb.width, thumb.height), c.box);
  }
}

TEST(Svg, BackgroundFollowsBrightness) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    // White content calls for the dark 30, black content for 255. At opacity 0.03 the white circle
    // has an alpha of only about 8 of 255 and is expected to count like an empty drawing.
    int background;  // grey level expected in the thumbnail's uncovered corner
  };
  const Case cases[] = {
      {"white logo", "<circle cx='50' cy='50' r='30' fill='white'/>", 30},
      {"black icon", "<circle cx='50' cy='50' r='30' fill='black'/>", 255},
      {"nearly invisible white", "<circle cx='50' cy='50' r='30' fill='white' opacity='0.03'/>",
       255},
      {"empty", "", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = write_svg(dir, "b.svg", svg("width='100' height='100'", c.body));
    auto result = generate_svg_thumbnail(source, dir.path(), "b");
    ASSERT_TRUE(result);
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "b"));
    // The drawing is enlarged four times, so the circle starts 80 pixels from the left and this
    // corner shows background alone. The tolerance of 4 absorbs JPEG loss.
    for (std::uint16_t v : testing::at(thumb, 2, 2)) EXPECT_NEAR(v, c.background, 4);
    // The transparent rendering stays transparent where nothing is drawn.
    EXPECT_EQ(testing::at(result->image, 1, 1)[3], 0);
  }
}

TEST(Svg, RenderingIsPremultiplied) {
  TempDir dir;
  auto source = write_svg(dir, "p.svg",
                          svg("width='10' height='10'",
                              "<rect width='10' height='10' fill='#ff0000' fill-opacity='0.6'/>"));
  auto result = generate_svg_thumbnail(source, dir.path(), "p");
  ASSERT_TRUE(result);
  // The 10x10 drawing is rendered at 40x40, so this is a pixel in the middle, away from any edge
  // blending.
  auto px = testing::at(result->image, 20, 20);
  EXPECT_NEAR(px[0], 153, 2);  // red stored as 255 * 0.6, not un-premultiplied back to 255
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 0);
  EXPECT_NEAR(px[3], 153, 2);
  // Half-transparent pixels pass the palette's alpha test with their darkened stored values.
  EXPECT_EQ(extract_dominant_colors_from_image(result->image, 5),
            std::vector<std::string>{"#9C0404"});
}

TEST(Svg, AnalyzeGivesThePaletteOfTheDrawing) {
  TempDir dir;
  auto source = write_svg(dir, "a.svg",
                          svg("width='64' height='32'",
                              "<rect width='48' height='32' fill='#0000ff'/>"
                              "<rect x='48' width='16' height='32' fill='#00ff00'/>"));
  auto analysis = analyze_svg(source, dir.path(), "a");
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->dimensions, Size(64, 32));
  // Four times 64x32, still below 400, so the thumbnail keeps the size of the rendering.
  EXPECT_EQ(analysis->thumbnail, Size(256, 128));
  // Blue comes first because it covers 48 of the 64 columns. The values fit the middles of steps
  // eight levels wide: 0 gives 04 and 255 gives FC.
  EXPECT_EQ(analysis->palette, (std::vector<std::string>{"#0404FC", "#04FC04"}));
}

TEST(Svg, NothingForBadDrawings) {
  TempDir dir;
  // Each entry fails in its own way: a size of zero, no size to derive, text that does not parse,
  // or a width of 5e9, which is above the 32-bit limit of 4294967295.
  const std::pair<const char*, std::string> cases[] = {
      {"zero width", svg("width='0' height='10'", "<rect width='5' height='5'/>")},
      {"zero height viewbox", svg("viewBox='0 0 10 0'", "")},
      {"no size at all", svg("", "<rect width='5' height='5'/>")},
      {"not xml", "this is not a drawing"},
      {"unclosed", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect"},
      {"too large to round", svg("width='5e9' height='10'", "")},
      {"empty file", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto source = write_svg(dir, "bad.svg", text);
    EXPECT_FALSE(generate_svg_thumbnail(source, dir.path(), "bad"));
    // A failed call must leave no thumbnail behind. The name is shared by all cases, so a file
    // written by an earlier one would show up here too.
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "bad")));
  }
  EXPECT_FALSE(generate_svg_thumbnail(dir / "missing.svg", dir.path(), "bad"));
}

TEST(Svg, ExternalFilesAreNotRead) {
  TempDir dir;
  // A drawing that pulls in a picture next to it: nothing outside the drawing is drawn.
  testing::write_png(dir / "secret.png", testing::solid(10, 10, PixelLayout::Rgb8, {255, 0, 0}));
  // Two ways to name the picture: an absolute path through xlink:href and a relative one through
  // plain href. Each image would fill the whole drawing with red if it were loaded.
  auto source =
      write_svg(dir, "x.svg",
                svg("xmlns:xlink='http://www.w3.org/1999/xlink' width='10' height='10'",
                    "<image width='10' height='10' xlink:href='" + (dir / "secret.png").string() +
                        "'/>"
                        "<image width='10' height='10' href='secret.png'/>"));
  auto result = generate_svg_thumbnail(source, dir.path(), "x");
  ASSERT_TRUE(result);
  // The call still succeeds, but the palette is empty; a loaded picture would have put its red
  // there.
  EXPECT_TRUE(extract_dominant_colors_from_image(result->image, 5).empty());
}

}  // namespace
}  // namespace tavrin::media
