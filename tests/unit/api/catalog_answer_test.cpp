#include "api/catalog_answer.hpp"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

Asset sample(int i) {
  Asset a;
  a.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
  a.source_url = "https://example.com/\"quoted\"\\path\n";
  a.page_title = "Ünïcode \x01 title";
  a.type = i % 2 ? AssetType::Vector : AssetType::Website;
  a.mime_type = "image/svg+xml";
  a.file_name = a.id + ".svg";
  a.original_name = "x.svg";
  a.file_size = 18446744073709551615ull;
  if (i % 2) {
    a.width = 4294967295u;
    a.height = 0;
    a.color_palette = std::vector<std::string>{"#000000", "#FFFFFF"};
    a.description = "";
    a.category = "cat";
  }
  a.saved_at = "2024-01-01T00:00:00+00:00";
  a.tags = {"a", "b"};
  a.ai_enriched = i % 2;
  return a;
}

// The direct writer gives exactly what the generic value with sorted keys gives.
TEST(CatalogAnswer, SameAsSortedGenericForm) {
  Catalog c;
  c.version = 7;
  for (int i = 0; i < 4; ++i) c.assets.push_back(sample(i));
  json::array assets;
  for (const auto& a : c.assets) assets.push_back(asset_to_value(a));
  json::object root;
  root["version"] = c.version;
  root["assets"] = std::move(assets);
  EXPECT_EQ(catalog_answer_body(c), json::to_compact(root, true));
  EXPECT_EQ(catalog_answer_body(Catalog{}), "{\"assets\":[],\"version\":1}");
}

TEST(CatalogAnswer, FollowsTheFile) {
  CatalogAnswer answer;
  Catalog one;
  one.assets.push_back(sample(1));
  std::string text = serialize_catalog(one);
  auto first = answer.body_for(text);
  EXPECT_EQ(*first, catalog_answer_body(one));
  EXPECT_EQ(answer.body_for(text), first);  // unchanged file: the same answer, not remade
  Catalog two = one;
  two.assets[0].tags = {"c", "d"};  // same length, other bytes
  auto second = answer.body_for(serialize_catalog(two));
  EXPECT_EQ(*second, catalog_answer_body(two));
  EXPECT_EQ(*answer.body_for(std::nullopt), "{\"assets\":[],\"version\":1}");
  EXPECT_EQ(*answer.body_for(std::string("{}")), "{\"assets\":[],\"version\":1}");
  EXPECT_EQ(*answer.body_for(serialize_catalog(two)), *second);
}

}  // namespace
}  // namespace tavrin::api
