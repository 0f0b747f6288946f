/*
 * Checks the byte encoding that carries media jobs and their outcomes: whatever is encoded must
 * decode to an equal value, and bytes that are cut short, extended or out of range must be refused
 * rather than decoded in part.
 */
#include "ingest/media_job.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(MediaJobWire, JobsRoundTrip) {
  // The rows cover path bytes that are not UTF-8, empty fields, and a path of 70000 bytes, which a
  // 16-bit length (at most 65535) could not describe.
  const MediaJob jobs[] = {
      {AssetType::Image, true, "/lib/inbox/shot.png", "/lib/thumbnails", "id-1"},
      {AssetType::Vector, false, "/lib/inbox/d\xFF\xFE.svg", "/t", "x"},  // not UTF-8
      {AssetType::Pdf, false, "", "", ""},
      {AssetType::Video, false, std::string(70000, 'v'), "/t", "long"},
      {AssetType::Pdf, false, "/lib/assets/x.pdf", "", "", /*text_only=*/true},
  };
  for (const auto& job : jobs) {
    auto back = decode_media_job(encode_media_job(job));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, job);
  }
}

TEST(MediaJobWire, OutcomesRoundTrip) {
  MediaOutcome full;
  full.width = 4000;
  // A height of 0 is a set value and must not come back as an absent one.
  full.height = 0;
  full.palette = std::vector<std::string>{"#FC0404", "#0404FC"};
  full.thumbnail_written = true;
  MediaOutcome empty_palette;
  // A palette with no colours differs from no palette at all; the last outcome in the loop has
  // none.
  empty_palette.palette = std::vector<std::string>{};
  MediaOutcome only_thumb;
  only_thumb.thumbnail_written = true;
  MediaOutcome document;
  document.thumbnail_written = true;
  document.pdf_text = media::PdfText{"Harbour \u00e9t\u00e9", std::string(1999, 'w')};
  MediaOutcome no_text_layer;
  no_text_layer.pdf_text = media::PdfText{};
  for (const auto& o : {full, empty_palette, only_thumb, document, no_text_layer, MediaOutcome{}}) {
    auto back = decode_media_outcome(encode_media_outcome(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
  }
}

TEST(MediaJobWire, DamagedBytesAreRefused) {
  std::string job = encode_media_job({AssetType::Image, false, "/a.png", "/t", "id"});
  EXPECT_FALSE(decode_media_job(job.substr(0, job.size() - 1)));
  // The decoder must use up its input exactly, so one byte too many is refused just like one too
  // few.
  EXPECT_FALSE(decode_media_job(job + "x"));
  std::string bad_type = job;
  bad_type[0] = 9;
  EXPECT_FALSE(decode_media_job(bad_type));
  EXPECT_FALSE(decode_media_job(""));

  MediaOutcome o;
  o.width = 1;
  o.palette = std::vector<std::string>{"#FFFFFF"};
  std::string out = encode_media_outcome(o);
  EXPECT_FALSE(decode_media_outcome(out.substr(0, out.size() - 2)));
  EXPECT_FALSE(decode_media_outcome(out + "x"));
  EXPECT_FALSE(decode_media_outcome(std::string(1, '\x10')));
  EXPECT_FALSE(decode_media_outcome(""));
}

}  // namespace
}  // namespace tavrin
