// The asset record, the catalog record and the partial update, with their JSON forms.
//
// The textual form written to catalog.json lists the eighteen asset members in a fixed order and
// writes absent optional values as null. The generic form (asset_to_value) is what the HTTP API
// passes on; it is written with keys in ascending order.
//
// Thread-safety: plain values; functions are reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tavrin {

enum class AssetType { Image, Video, Pdf, Website, Vector };

std::string_view asset_type_name(AssetType t);  // "image", "video", "pdf", "website", "vector"
std::optional<AssetType> asset_type_from_name(std::string_view s);

struct Asset {
  std::string id;
  std::string source_url;
  std::string source_domain;
  std::string page_title;
  std::string page_url;
  AssetType type = AssetType::Image;
  std::string mime_type;
  std::string file_name;
  std::string original_name;
  uint64_t file_size = 0;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::string saved_at;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> color_palette;
  std::optional<std::string> category;
  bool ai_enriched = false;

  bool operator==(const Asset&) const = default;
};

struct Catalog {
  uint32_t version = 1;
  std::vector<Asset> assets;

  bool operator==(const Catalog&) const = default;
};

// A change sent by the dashboard; absent (or null) members leave fields unchanged.
struct AssetUpdate {
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> description;
  std::optional<std::string> category;

  // Applies the change; tags are normalised (normalize_tags).
  void apply_to(Asset& asset) const;
};

// Trim Unicode white space, lower-case fully, keep 1..64 UTF-8 bytes, drop repeats (first kept).
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// JSON forms.
Result<Asset> asset_from_json(const json::value& v);
void write_asset(json::Writer& w, const Asset& a);  // members in record order
json::value asset_to_value(const Asset& a);         // generic form for the API
Result<Catalog> catalog_from_json(const json::value& v);
Result<Catalog> parse_catalog(std::string_view text);
// The same, handing each record to `each` as it is read (in order) instead of collecting them;
// returns the catalog's `version`. On failure some records may have been handed over already.
Result<uint32_t> parse_catalog_each(std::string_view text,
                                    const std::function<void(Asset&&)>& each);
// The file form: pretty, members in record order, ending in one line feed.
std::string serialize_catalog(const Catalog& c);
Result<AssetUpdate> asset_update_from_json(const json::value& v);

}  // namespace tavrin
