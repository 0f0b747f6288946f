/*
 * Checks the line of text an asset is embedded as: the parts it has, joined by " | " in a fixed
 * order and ending with its type.
 */
#include "ai/embedding_text.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(EmbeddingText, JoinsPresentPartsInOrder) {
  Asset full;
  full.page_title = "Sunset";
  full.description = "A red sky.";
  full.tags = {"sunset", "sea"};
  full.category = "photo";
  full.type = AssetType::Image;
  EXPECT_EQ(asset_to_embedding_text(full), "Sunset | A red sky. | sunset, sea | photo | image");

  Asset bare;
  bare.type = AssetType::Video;
  EXPECT_EQ(asset_to_embedding_text(bare), "video");

  // An empty description counts as absent, just like an unset category, so neither leaves a stray
  // separator.
  Asset tags_only;
  tags_only.page_title = "Title";
  tags_only.description = "";
  tags_only.tags = {"a"};
  tags_only.category = std::nullopt;
  tags_only.source_domain = "example.com";
  tags_only.type = AssetType::Vector;
  EXPECT_EQ(asset_to_embedding_text(tags_only), "Title | a | example.com | vector");

  // Parts are joined as stored, neither trimmed nor lowercased.
  Asset untrimmed;
  untrimmed.page_title = " Spaced ";
  untrimmed.category = "Photo";
  untrimmed.type = AssetType::Pdf;
  EXPECT_EQ(asset_to_embedding_text(untrimmed), " Spaced  | Photo | pdf");
}

}  // namespace
}  // namespace tavrin
