/*
 * Holds the JSON forms of assets and catalogs to exact rules for reading, updating and writing.
 * Single records go through json::parse_strict and asset_from_json, while whole documents go
 * through parse_catalog; the record cases run through both, so a rule changed in one reader must
 * change in the other. The round trips compare text byte for byte, which makes member order and
 * indentation part of what is checked.
 */
#include "library/asset.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Serves as both input and expected output, so it must stay exactly as write_asset lays it out:
// this member order, two-space indents and no final newline. Reformatting it breaks the round trip
// even though the JSON means the same.
constexpr const char* kFull = R"({
  "id": "3f2a6c1e-0000-4000-8000-000000000001",
  "sourceUrl": "https://example.com/a.png",
  "sourceDomain": "example.com",
  "pageTitle": "Example",
  "pageUrl": "https://example.com/",
  "type": "image",
  "mimeType": "image/png",
  "fileName": "3f2a6c1e-0000-4000-8000-000000000001.png",
  "originalName": "a.png",
  "fileSize": 1234,
  "width": 400,
  "height": 300,
  "savedAt": "2026-01-02T03:04:05.123+00:00",
  "tags": [
    "red",
    "car"
  ],
  "description": "A red car",
  "colorPalette": [
    "#FC0404"
  ],
  "category": "photo",
  "aiEnriched": true
})";

TEST(AssetJson, FullRecordRoundTripsInRecordOrder) {
  auto v = json::parse_strict(kFull);
  ASSERT_TRUE(v);
  auto a = asset_from_json(*v);
  ASSERT_TRUE(a) << a.error().message;
  std::string out;
  json::Writer w(out);
  write_asset(w, *a);
  EXPECT_EQ(out, kFull);
  // The generic form lists the same members in ascending key order.
  std::string api = json::to_compact(asset_to_value(*a), true);
  // Forty characters are enough to show the sorting: aiEnriched and category come first here,
  // whereas the record form starts with id.
  EXPECT_EQ(api.substr(0, 40), R"({"aiEnriched":true,"category":"photo","c)");
}

TEST(AssetJson, ReadingRules) {
  // Start from a minimal valid record and change one member at a time.
  const std::string base =
      R"("id":"x","sourceUrl":"","sourceDomain":"","pageTitle":"","pageUrl":"","mimeType":"m","fileName":"f","originalName":"o","savedAt":"t")";
  // Each extra starts with a comma because it is appended to base, which has no braces. The base
  // leaves out type and fileSize so that a case can supply, spoil or omit them.
  struct Case {
    std::string extra;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {R"(,"type":"image","fileSize":1)", true, "tags and aiEnriched may be absent"},
      {R"(,"type":"vector","fileSize":1,"width":null,"height":null,"description":null,"colorPalette":null,"category":null)",
       true, "nulls read as absent"},
      {R"(,"type":"audio","fileSize":1)", false, "unknown type"},
      {R"(,"type":"Image","fileSize":1)", false, "type is case-sensitive"},
      {R"(,"type":"image","fileSize":-1)", false, "negative size"},
      {R"(,"type":"image","fileSize":1.5)", false, "fractional size"},
      {R"(,"type":"image","fileSize":"1")", false, "size as a string"},
      {R"(,"type":"image","fileSize":1,"width":4294967296)", false, "width above u32"},
      {R"(,"type":"image","fileSize":1,"width":4294967295)", true, "width at u32 max"},
      {R"(,"type":"image","fileSize":1,"tags":null)", false, "tags null is not an array"},
      {R"(,"type":"image","fileSize":1,"fileSize":2)", false, "duplicate key"},
      {R"(,"type":"image")", false, "missing fileSize"},
      {R"(,"type":"image","fileSize":1,"unknown":{"x":1})", true, "unknown members ignored"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_strict("{" + base + c.extra + "}");
    // A refusal by either step counts, so a case need not say whether the parser or the record
    // reader turns it down.
    bool ok = v && asset_from_json(*v).has_value();
    EXPECT_EQ(ok, c.ok) << c.why;
    // The catalog reader (no DOM) must decide exactly as the record reader does.
    std::string doc = "{\"version\":1,\"assets\":[{" + base + c.extra + "}]}";
    EXPECT_EQ(parse_catalog(doc).has_value(), c.ok) << "catalog: " << c.why;
  }
  auto v = json::parse_strict("{" + base + R"(,"type":"image","fileSize":1})");
  auto a = asset_from_json(*v);
  ASSERT_TRUE(a);
  // Absent members take defaults: no tags, not enriched, and a width without a value rather than
  // 0.
  EXPECT_TRUE(a->tags.empty());
  EXPECT_FALSE(a->ai_enriched);
  EXPECT_FALSE(a->width);
  // Cutting base after its first comma removes just the id member. The text is still valid JSON,
  // so the refusal below comes from asset_from_json.
  std::string missing_id =
      "{" + base.substr(base.find(',') + 1) + R"(,"type":"image","fileSize":1})";
  EXPECT_FALSE(asset_from_json(*json::parse_strict(missing_id)));
}

TEST(AssetUpdate, TagNormalisationAndNullHandling) {
  std::string t64(64, 'a');
  std::string t65(65, 'b');
  // Seven tags go in and four come out. "  Red " is trimmed and lower-cased to "red", which makes
  // the second one a duplicate; the empty tag is dropped; the no-break space and tab around "Été"
  // are trimmed too; 64 letters are kept, but 65 are dropped without failing the update.
  auto v = json::parse_strict(R"({"tags":["  Red ","red","","BLUE","\u00a0Été\t",")" + t64 +
                              R"(",")" + t65 + R"("],"description":null,"category":"Photo"})");
  ASSERT_TRUE(v);
  auto u = asset_update_from_json(*v);
  ASSERT_TRUE(u) << u.error().message;
  Asset a;
  // Set beforehand so that a null in the update can be seen to leave the old value alone.
  a.description = "kept";
  u->apply_to(a);
  EXPECT_EQ(a.tags, (std::vector<std::string>{"red", "blue", "été", t64}));
  EXPECT_EQ(a.description, "kept");
  EXPECT_EQ(a.category, "Photo");  // stored exactly as given

  // Unlike null, an empty string or empty list is a value: it overwrites the description and
  // clears the four tags left from above.
  auto empty = asset_update_from_json(*json::parse_strict(R"({"description":"","tags":[]})"));
  ASSERT_TRUE(empty);
  empty->apply_to(a);
  EXPECT_EQ(a.description, "");
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(asset_update_from_json(*json::parse_strict(R"({"description":5})")));
}

TEST(CatalogJson, DocumentRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Both version and assets are required, and version must be a non-negative integer, so even 1.0
  // is refused. Unknown members are skipped, yet a duplicate key inside one still refuses the
  // document.
  const Case cases[] = {
      {"{}", false},
      {R"({"version":1})", false},
      {R"({"assets":[]})", false},
      {R"([])", false},
      {R"({"version":1,"assets":[],"extra":{"a":[1,{"b":null}],"c":"d"}})", true},
      {R"({"version":1,"assets":[],"extra":{"a":1,"a":2}})", false},  // duplicate inside unknown
      {R"({"version":1,"assets":[],"version":1})", false},
      {R"({"version":-1,"assets":[]})", false},
      {R"({"version":1.0,"assets":[]})", false},
      {R"({"version":"1","assets":[]})", false},
      {R"({"version":1,"assets":["x"]})", false},
      {R"({"version":1,"assets":{}})", false},
      {R"({"version":1,"assets":[]} [])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_catalog(c.text).has_value(), c.ok) << c.text;
}

TEST(CatalogJson, FileFormRoundTrips) {
  Catalog c;
  c.assets.push_back(*asset_from_json(*json::parse_strict(kFull)));
  // The second record differs where writing is delicate: optional members without a value, and a
  // description whose line break and quotes need escaping.
  c.assets.push_back(c.assets[0]);
  c.assets[1].id = "second";
  c.assets[1].width.reset();
  c.assets[1].color_palette.reset();
  c.assets[1].description = "line\nbreak \"quoted\" \u00e9";
  std::string text = serialize_catalog(c);
  EXPECT_EQ(text.substr(0, 37), "{\n  \"version\": 1,\n  \"assets\": [\n    {");
  auto back = parse_catalog(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  // Writing what was read must give the same bytes, so reading and saving an unchanged catalog
  // does not alter its text.
  EXPECT_EQ(serialize_catalog(*back), text);
}

TEST(CatalogJson, EmptyObjectIsNotACatalog) {
  EXPECT_FALSE(parse_catalog("{}"));
  auto c = parse_catalog("{\"version\": 7, \"assets\": []}");
  ASSERT_TRUE(c);
  // The version is carried through as read, not reset to 1.
  EXPECT_EQ(c->version, 7u);
  // An empty list stays on one line as [], and the file form ends with a newline, which a single
  // record does not.
  EXPECT_EQ(serialize_catalog(*c), "{\n  \"version\": 7,\n  \"assets\": []\n}\n");
}

}  // namespace
}  // namespace tavrin
