#include "library/catalog_text.hpp"

#include <gtest/gtest.h>

#include "support/catalog_reference_text.hpp"

namespace tavrin {
namespace {

Catalog rich_catalog() {
  Catalog c;
  c.version = 4294967295u;
  // Every byte value a string can hold that needs escaping, at every offset of an eight-byte
  // word, between plain ASCII and multi-byte UTF-8.
  std::string all_escapes;
  for (int b = 0; b < 0x20; ++b) all_escapes.push_back(static_cast<char>(b));
  all_escapes += "\"\\/\x7f";
  for (int i = 0; i < 40; ++i) {
    Asset a;
    a.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') +
           std::to_string(i);
    a.source_url = "https://example.com/" + std::string(static_cast<size_t>(i % 9), 'x') + "?q=\"" +
                   all_escapes.substr(static_cast<size_t>(i % 30)) + "\"";
    a.source_domain = i % 3 ? "example.com" : "";
    a.page_title = std::string(static_cast<size_t>(i % 8), ' ') + "Größe 東京 😀 \\ \t end";
    a.page_url = "https://example.com/page\r\n" + std::to_string(i);
    a.type = static_cast<AssetType>(i % 5);
    a.mime_type = "image/svg+xml";
    a.file_name = a.id + ".svg";
    a.original_name = i % 2 ? "naïve\x01name.svg" : "";
    a.file_size = i == 0 ? 18446744073709551615ull : static_cast<uint64_t>(i) * 1000003;
    if (i % 2) a.width = i == 1 ? 4294967295u : static_cast<uint32_t>(i);
    if (i % 3) a.height = 0;
    a.saved_at = "2026-01-02T03:04:05.123456789+00:00";
    if (i % 4) a.tags = {"a", "", "ünï", all_escapes.substr(static_cast<size_t>(i % 7), 5)};
    if (i % 5 == 1) a.description = "";
    if (i % 5 == 2) a.description = "line\nbreak \"quoted\" \u00e9 " + all_escapes;
    if (i % 6) a.color_palette = std::vector<std::string>{"#000000", "#FFFFFF"};
    if (i % 6 == 3) a.color_palette = std::vector<std::string>{};
    if (i % 7) a.category = i % 2 ? "photo" : "";
    a.ai_enriched = i % 2;
    c.assets.push_back(std::move(a));
  }
  return c;
}

TEST(CatalogText, SameBytesAsTheGenericWriter) {
  Catalog c = rich_catalog();
  EXPECT_EQ(serialize_catalog(c), writer_text(c));
  EXPECT_EQ(serialize_catalog(Catalog{}), writer_text(Catalog{}));
  Catalog one;
  one.assets.push_back(c.assets[3]);
  EXPECT_EQ(serialize_catalog(one), writer_text(one));
}

TEST(CatalogText, AssetTextsJoinIntoTheFile) {
  Catalog c = rich_catalog();
  std::string joined = catalog_text_head(c.version);
  for (size_t i = 0; i < c.assets.size(); ++i) {
    if (i) joined += kCatalogTextSeparator;
    joined += asset_text(c.assets[i]);
  }
  joined += catalog_text_tail(false);
  EXPECT_EQ(joined, writer_text(c));
  EXPECT_EQ(catalog_text_head(1) + std::string(catalog_text_tail(true)), writer_text(Catalog{}));
}

TEST(CatalogText, StringsAreEscapedOnlyWhereJsonRequires) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text longer than a word", R"("plain text longer than a word")"},
      {"\"", R"("\"")"},
      {"12345678\\", R"("12345678\\")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\b\f\n\r\t\x1f", R"("\b\f\n\r\t\u001f")"},
      {"/ \x7f é 😀", "\"/ \x7f é 😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    std::string reference;
    json::append_escaped(reference, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out, reference);
  }
}

// Runs the check over `text` with the records of `c`, as the store does while parsing.
std::optional<std::vector<TextSpan>> check_text(std::string_view text, const Catalog& c) {
  CatalogTextCheck check(text);
  for (const Asset& a : c.assets) check.add(a);
  return check.finish(c.version);
}

TEST(CatalogText, TheCheckFindsEachRecordInTheStoresOwnFormOnly) {
  Catalog c = rich_catalog();
  const std::string text = writer_text(c);
  auto spans = check_text(text, c);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), c.assets.size());
  for (size_t i = 0; i < c.assets.size(); ++i)
    EXPECT_EQ(text.substr((*spans)[i].at, (*spans)[i].size), asset_text(c.assets[i])) << i;
  EXPECT_TRUE(check_text(writer_text(Catalog{}), Catalog{}));

  // Any other bytes, even ones that parse to the same records, are not this form.
  const size_t second = (*spans)[1].at;
  struct Case {
    const char* what;
    std::string text;
    Catalog catalog;
  };
  Catalog other_version = c;
  other_version.version = 7;
  Catalog fewer = c;
  fewer.assets.pop_back();
  Catalog swapped = c;
  std::swap(swapped.assets[0], swapped.assets[1]);
  const std::vector<Case> cases = {
      {"a space in the head", " " + text, c},
      {"a space before a record", text.substr(0, second) + " " + text.substr(second), c},
      {"another separator", text.substr(0, second - 1) + ", " + text.substr(second), c},
      {"a changed byte inside a record",
       [&] {
         std::string t = text;
         t[(*spans)[5].at + 10] ^= 1;
         return t;
       }(),
       c},
      {"a tail without its line feed", text.substr(0, text.size() - 1), c},
      {"bytes after the tail", text + "\n", c},
      {"the version of the head differs", text, other_version},
      {"a record more in the text", text, fewer},
      {"records in another order", text, swapped},
      {"a compact file", "{\"version\":4294967295,\"assets\":[]}", Catalog{}},
  };
  for (const auto& k : cases) EXPECT_FALSE(check_text(k.text, k.catalog)) << k.what;
}

}  // namespace
}  // namespace tavrin
