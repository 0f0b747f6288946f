/*
 * Pins down which sidecar JSON is accepted and what it becomes. Literal texts go straight to
 * parse_sidecar; the last test writes a file beside a picture's path and reads it through
 * read_sidecar. Results are asserted before use, because a refusal carries an error instead of
 * metadata.
 */
#include "ingest/sidecar.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tavrin {
namespace {

TEST(Sidecar, ReadsEveryMember) {
  // The fileSize is 2^64 - 1, which a reader going through double would round. The nested "extra"
  // member is unknown and must not cause a refusal.
  auto m = parse_sidecar(R"({
    "sourceUrl": "https://example.com/a", "sourceDomain": "example.com",
    "pageTitle": "A page", "pageUrl": "https://example.com/",
    "type": "website", "mimeType": "", "originalName": "shot.png",
    "fileSize": 18446744073709551615, "metaDescription": "About it", "extra": [1, {"x": null}]
  })");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->source_url, "https://example.com/a");
  EXPECT_EQ(m->source_domain, "example.com");
  EXPECT_EQ(m->page_title, "A page");
  EXPECT_EQ(m->page_url, "https://example.com/");
  EXPECT_EQ(m->type, "website");
  EXPECT_EQ(m->mime_type, "");
  EXPECT_EQ(m->original_name, "shot.png");
  EXPECT_EQ(m->file_size, UINT64_MAX);
  EXPECT_EQ(m->meta_description, "About it");
}

TEST(Sidecar, AbsentAndNullMembers) {
  auto empty = parse_sidecar("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SidecarMetadata{});
  // For these five members null means the same as absent; the source and page members refuse null,
  // as the next test shows.
  auto nulls = parse_sidecar(
      R"({"type": null, "mimeType": null, "originalName": null, "fileSize": null,
          "metaDescription": null})");
  ASSERT_TRUE(nulls) << nulls.error().message;
  EXPECT_EQ(*nulls, SidecarMetadata{});
}

TEST(Sidecar, RefusedAsAWhole) {
  // One bad member refuses the whole text, even beside a good pageTitle. The large fileSize is
  // UINT64_MAX + 1, and 12.0 fails although its value is whole.
  const char* bad[] = {
      R"({"pageTitle": null})",
      R"({"sourceUrl": null, "pageTitle": "kept?"})",
      R"({"sourceDomain": null})",
      R"({"pageUrl": null})",
      R"({"pageTitle": 5})",
      R"({"type": 1})",
      R"({"mimeType": false})",
      R"({"originalName": []})",
      R"({"metaDescription": {}})",
      R"({"fileSize": -1})",
      R"({"fileSize": 12.0})",
      R"({"fileSize": 18446744073709551616})",
      R"({"fileSize": "12"})",
      R"({"pageTitle": "a", "pageTitle": "b"})",
      R"({"extra": {"k": 1, "k": 2}})",
      R"([])",
      R"("text")",
      R"({"pageTitle": "a"} trailing)",
      "",
      "{",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_sidecar(text)) << text;
}

TEST(Sidecar, ReadFromDisk) {
  TempDir dir;
  fs::path file = dir.path() / "photo.png";
  EXPECT_EQ(sidecar_path_for(file), dir.path() / "photo.png.meta.json");
  EXPECT_FALSE(read_sidecar(file));  // none
  test::write_text(sidecar_path_for(file), R"({"pageTitle": "T"})");
  auto m = read_sidecar(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->page_title, "T");
  // Not a raw literal, so that \xFF becomes a single byte.
  test::write_text(sidecar_path_for(file), "{\"pageTitle\": \"\xFF\"}");  // not UTF-8
  EXPECT_FALSE(read_sidecar(file));
}

}  // namespace
}  // namespace tavrin
