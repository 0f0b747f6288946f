// Video frames: the key frame near 1 s, short clips, sizes, audio-only and damaged files, and
// inputs that would make FFmpeg open other files.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <fstream>

#include "fixtures.hpp"
#include "media/media.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::media {
namespace {

bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs the ffmpeg command line tool quietly; true on success.
bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -loglevel error -y " + args + " >/dev/null 2>&1").c_str()) ==
         0;
}

// A clip that is red during its first second and green afterwards, key frame every second.
std::string red_then_green(const std::string& size, double seconds, const std::string& codec) {
  return "-f lavfi -i \"color=black:s=" + size + ":r=25:d=" + std::to_string(seconds) +
         ",format=gbrp,geq=r='255*lt(T\\,1)':g='255*gte(T\\,1)':b=0\" -g 25 -pix_fmt yuv420p " +
         codec;
}

class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir;
};

TEST_F(Video, ThumbnailOfTheKeyFrameNearOneSecond) {
  const auto source = dir / "ten.mp4";
  ASSERT_TRUE(ffmpeg(red_then_green("320x240", 10, "-c:v libx264 -preset ultrafast") + " " +
                     source.string()));
  ASSERT_EQ(generate_video_thumbnail(source, dir.path(), "ten"), Size(320, 240));
  Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "ten"));
  EXPECT_EQ(Size(thumb.width, thumb.height), Size(320, 240));
  auto px = testing::at(thumb, 160, 120);
  EXPECT_LT(px[0], 60) << "the first (red) frame was used";
  EXPECT_GT(px[1], 180);
}

// The devices are registered by the first video, from the device library loaded then: FFmpeg's
// own input devices (lavfi among them) are known afterwards.
TEST_F(Video, FirstVideoRegistersTheDevices) {
  const auto source = dir / "one.mp4";
  ASSERT_TRUE(
      ffmpeg(red_then_green("64x48", 1, "-c:v libx264 -preset ultrafast") + " " + source.string()));
  ASSERT_EQ(generate_video_thumbnail(source, dir.path(), "one"), Size(64, 48));
  EXPECT_NE(av_find_input_format("lavfi"), nullptr);
}

TEST_F(Video, ShortAndLargeClips) {
  struct Case {
    const char* name;
    std::string args;
    Size box;
  };
  const Case cases[] = {
      {"half.mp4", red_then_green("1920x1080", 0.5, "-c:v libx264 -preset ultrafast"), {400, 225}},
      {"clip.webm",
       red_then_green("320x240", 2, "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 200k"),
       {320, 240}},
      {"odd.mp4", red_then_green("333x201", 1.2, "-c:v mpeg4"), {333, 201}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / c.name;
    ASSERT_TRUE(ffmpeg(c.args + " " + source.string()));
    auto result = generate_video_thumbnail(source, dir.path(), "v");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.box);
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "v"));
    EXPECT_EQ(Size(thumb.width, thumb.height), c.box);
  }
}

TEST_F(Video, QuickTimeMatroskaAndAviClips) {
  // The container is found from the content; each gives the key frame near 1 s (green).
  struct Case {
    const char* name;
    const char* codec;
  };
  const Case cases[] = {
      {"clip.mov", "-c:v libx264 -preset ultrafast"},
      {"clip.mkv", "-c:v libx264 -preset ultrafast"},
      {"clip.avi", "-c:v mpeg4"},
      {"motion.avi", "-c:v mjpeg -q:v 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / c.name;
    ASSERT_TRUE(ffmpeg(red_then_green("320x240", 3, c.codec) + " " + source.string()));
    ASSERT_EQ(generate_video_thumbnail(source, dir.path(), "v"), Size(320, 240));
    Raster thumb = testing::read_jpeg(thumbnail_path(dir.path(), "v"));
    auto px = testing::at(thumb, 160, 120);
    EXPECT_LT(px[0], 60) << "the first (red) frame was used";
    EXPECT_GT(px[1], 180);
  }
}

TEST_F(Video, NothingWithoutADecodableVideoStream) {
  const auto audio = dir / "audio.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=d=1 -c:a aac " + audio.string()));
  const auto good = dir / "good.mp4";
  ASSERT_TRUE(
      ffmpeg(red_then_green("160x120", 2, "-c:v libx264 -preset ultrafast") + " " + good.string()));
  auto bytes = testing::read_bytes(good);
  std::vector<std::uint8_t> head(bytes.begin(),
                                 bytes.begin() + std::min<std::size_t>(bytes.size(), 600));
  testing::write_bytes(dir / "cut.mp4", head);
  testing::write_bytes(dir / "noise.mp4", std::vector<std::uint8_t>(5000, 0x47));
  testing::write_bytes(dir / "empty.webm", {});
  // A playlist that points at a real video must not be followed.
  std::ofstream(dir / "playlist.mp4") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                                      << good.string() << "\n#EXT-X-ENDLIST\n";
  std::ofstream(dir / "concat.mp4") << "ffconcat version 1.0\nfile '" << good.string() << "'\n";
  for (const char* name : {"audio.mp4", "cut.mp4", "noise.mp4", "empty.webm", "playlist.mp4",
                           "concat.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(generate_video_thumbnail(dir / name, dir.path(), "none"));
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "none")));
  }
}

TEST_F(Video, UnknownPixelFormatGivesNothing) {
  // An H.264 stream whose pixel format stays unknown: libswscale would abort the process if asked
  // to convert from it (found by fuzzing).
  const auto source = std::filesystem::path(MEDIA_FIXTURES) / "unknown-pixel-format.mp4";
  EXPECT_FALSE(generate_video_thumbnail(source, dir.path(), "none"));
}

}  // namespace
}  // namespace tavrin::media
