/*
 * Converts asset, catalog and update records to and from JSON and normalises tags. Reading starts
 * from a parsed value: catalog_from_json passes the array items to asset_from_json one by one, and
 * the first failure ends the whole read. Writing has separate routes: write_asset streams one
 * record to a Writer, asset_to_value builds a generic value, and serialize_catalog joins record
 * texts made by the catalog_text helpers. An AssetUpdate is read on its own and touches an asset
 * when apply_to is called.
 */
#include "library/asset.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "library/catalog_text.hpp"

namespace tavrin {

namespace {
// Indexed by the enum's integer value, so the order must match AssetType: Pdf is 2 and gives
// "pdf". A new type also needs the bound of 5 in asset_type_from_name raised.
constexpr std::string_view kTypeNames[] = {"image", "video", "pdf", "website", "vector"};

// Reads an optional member: absent or null → nullopt.
const json::value* present(const json::object& o, std::string_view key) {
  const json::value* v = json::find(o, key);
  return (v && !v->is_null()) ? v : nullptr;
}

// The missing-field error covers absence alone; a null or another wrong type goes on to
// get_string, which reports it.
Result<std::string> required_string(const json::object& o, std::string_view key) {
  const json::value* v = json::find(o, key);
  if (!v) return fail(ErrorKind::Invalid, fmt::format("missing field `{}`", key));
  return json::get_string(*v, key);
}
}  // namespace

std::string_view asset_type_name(AssetType t) { return kTypeNames[static_cast<int>(t)]; }

// The match is exact and case-sensitive: "pdf" gives Pdf, "PDF" gives nullopt.
std::optional<AssetType> asset_type_from_name(std::string_view s) {
  for (int i = 0; i < 5; ++i)
    if (kTypeNames[i] == s) return static_cast<AssetType>(i);
  return std::nullopt;
}

// For example, {" Red ", "red", "", "Blue"} becomes {"red", "blue"}.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& raw : tags) {
    std::string t = unicode_lower(trim_unicode_space(raw));
    // The length is counted in bytes after trimming and lower-casing. A tag over the limit is
    // dropped, not cut: 33 letters of two bytes each make 66 and are left out.
    if (t.empty() || t.size() > 64) continue;
    bool seen = false;
    for (const auto& k : out)
      if (k == t) seen = true;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

// An engaged but empty member is still a change: an empty tag list clears the tags and an empty
// description becomes "". An update cannot bring description or category back to no value, because
// null reads as absent.
void AssetUpdate::apply_to(Asset& asset) const {
  if (tags) asset.tags = normalize_tags(*tags);
  if (description) asset.description = *description;
  if (category) asset.category = *category;
}

Result<Asset> asset_from_json(const json::value& v) {
  TRY(const json::object* op, json::get_object(v, "asset"));
  const json::object& o = *op;
  Asset a;
  TRY(a.id, required_string(o, "id"));
  TRY(a.source_url, required_string(o, "sourceUrl"));
  TRY(a.source_domain, required_string(o, "sourceDomain"));
  TRY(a.page_title, required_string(o, "pageTitle"));
  TRY(a.page_url, required_string(o, "pageUrl"));
  TRY(std::string type, required_string(o, "type"));
  auto t = asset_type_from_name(type);
  if (!t)
    return fail(ErrorKind::Invalid,
                fmt::format("type: unknown variant `{}`, expected one of `image`, `video`, `pdf`, "
                            "`website`, `vector`",
                            type));
  a.type = *t;
  TRY(a.mime_type, required_string(o, "mimeType"));
  TRY(a.file_name, required_string(o, "fileName"));
  TRY(a.original_name, required_string(o, "originalName"));
  const json::value* size = json::find(o, "fileSize");
  if (!size) return fail(ErrorKind::Invalid, "missing field `fileSize`");
  TRY(a.file_size, json::get_uint(*size, "fileSize"));
  if (auto* w = present(o, "width")) {
    // The upper limit handed to get_uint is what keeps the narrowing cast below from losing bits.
    TRY(uint64_t n, json::get_uint(*w, "width", UINT32_MAX));
    a.width = static_cast<uint32_t>(n);
  }
  if (auto* h = present(o, "height")) {
    TRY(uint64_t n, json::get_uint(*h, "height", UINT32_MAX));
    a.height = static_cast<uint32_t>(n);
  }
  TRY(a.saved_at, required_string(o, "savedAt"));
  // Looked up with find rather than present, so a null is not taken as absent here. The tags are
  // kept as stored, without normalize_tags.
  if (auto* tags = json::find(o, "tags")) {
    TRY(a.tags, json::get_string_array(*tags, "tags"));
  }
  if (auto* d = present(o, "description")) {
    TRY(a.description, json::get_string(*d, "description"));
  }
  if (auto* p = present(o, "colorPalette")) {
    TRY(a.color_palette, json::get_string_array(*p, "colorPalette"));
  }
  if (auto* c = present(o, "category")) {
    TRY(a.category, json::get_string(*c, "category"));
  }
  if (auto* e = json::find(o, "aiEnriched")) {
    TRY(a.ai_enriched, json::get_bool(*e, "aiEnriched"));
  }
  return a;
}

// Each key call must be followed by exactly one value. The nulls written for empty optionals read
// back as empty, because asset_from_json fetches those five members through present.
void write_asset(json::Writer& w, const Asset& a) {
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("sourceUrl");
  w.string(a.source_url);
  w.key("sourceDomain");
  w.string(a.source_domain);
  w.key("pageTitle");
  w.string(a.page_title);
  w.key("pageUrl");
  w.string(a.page_url);
  w.key("type");
  w.string(asset_type_name(a.type));
  w.key("mimeType");
  w.string(a.mime_type);
  w.key("fileName");
  w.string(a.file_name);
  w.key("originalName");
  w.string(a.original_name);
  w.key("fileSize");
  w.uint(a.file_size);
  w.key("width");
  a.width ? w.uint(*a.width) : w.null();
  w.key("height");
  a.height ? w.uint(*a.height) : w.null();
  w.key("savedAt");
  w.string(a.saved_at);
  w.key("tags");
  w.string_array(a.tags);
  w.key("description");
  w.optional_string(a.description);
  w.key("colorPalette");
  a.color_palette ? w.string_array(*a.color_palette) : w.null();
  w.key("category");
  w.optional_string(a.category);
  w.key("aiEnriched");
  w.boolean(a.ai_enriched);
  w.end_object();
}

json::value asset_to_value(const Asset& a) {
  auto strings = [](const std::vector<std::string>& v) {
    json::array arr;
    arr.reserve(v.size());
    for (const auto& s : v) arr.emplace_back(s);
    return arr;
  };
  json::object o;
  o["id"] = a.id;
  o["sourceUrl"] = a.source_url;
  o["sourceDomain"] = a.source_domain;
  o["pageTitle"] = a.page_title;
  o["pageUrl"] = a.page_url;
  o["type"] = asset_type_name(a.type);
  o["mimeType"] = a.mime_type;
  o["fileName"] = a.file_name;
  o["originalName"] = a.original_name;
  o["fileSize"] = a.file_size;
  // Both arms are spelled as json::value because the conditional operator needs a common type,
  // which an integer and nullptr do not have.
  o["width"] = a.width ? json::value(*a.width) : json::value(nullptr);
  o["height"] = a.height ? json::value(*a.height) : json::value(nullptr);
  o["savedAt"] = a.saved_at;
  o["tags"] = strings(a.tags);
  o["description"] = a.description ? json::value(*a.description) : json::value(nullptr);
  o["colorPalette"] =
      a.color_palette ? json::value(strings(*a.color_palette)) : json::value(nullptr);
  o["category"] = a.category ? json::value(*a.category) : json::value(nullptr);
  o["aiEnriched"] = a.ai_enriched;
  return o;
}

// The version must fit 32 bits but is not compared with any known number; it is carried along for
// the caller to judge.
Result<Catalog> catalog_from_json(const json::value& v) {
  TRY(const json::object* op, json::get_object(v, "catalog"));
  Catalog c;
  const json::value* version = json::find(*op, "version");
  if (!version) return fail(ErrorKind::Invalid, "missing field `version`");
  TRY(uint64_t ver, json::get_uint(*version, "version", UINT32_MAX));
  c.version = static_cast<uint32_t>(ver);
  const json::value* assets = json::find(*op, "assets");
  if (!assets) return fail(ErrorKind::Invalid, "missing field `assets`");
  if (!assets->is_array())
    return fail(ErrorKind::Invalid,
                fmt::format("assets: expected an array, found {}", json::kind_name(*assets)));
  c.assets.reserve(assets->get_array().size());
  for (const auto& item : assets->get_array()) {
    TRY(Asset a, asset_from_json(item));
    c.assets.push_back(std::move(a));
  }
  return c;
}

std::string serialize_catalog(const Catalog& c) {
  std::string out = catalog_text_head(c.version);
  // An estimate to spare reallocations while appending; too low a guess costs time, not
  // correctness. An asset whose counted strings total 100 bytes and that has 3 tags adds 480 + 100
  // + 48 = 628.
  size_t guess = out.size() + 8;
  for (const auto& a : c.assets)
    guess += 480 + a.source_url.size() + a.page_title.size() + a.page_url.size() +
             a.original_name.size() + (a.description ? a.description->size() : 0) +
             16 * a.tags.size();
  out.reserve(guess);
  for (size_t i = 0; i < c.assets.size(); ++i) {
    // Written before every record but the first, so three assets get two separators and an empty
    // catalog none.
    if (i) out += kCatalogTextSeparator;
    append_asset_text(out, c.assets[i]);
  }
  out += catalog_text_tail(c.assets.empty());
  return out;
}

// Tags are held here as sent and are normalised in apply_to. An object with none of the three
// members gives an update that changes nothing.
Result<AssetUpdate> asset_update_from_json(const json::value& v) {
  TRY(const json::object* op, json::get_object(v, "update"));
  AssetUpdate u;
  if (auto* t = present(*op, "tags")) {
    TRY(u.tags, json::get_string_array(*t, "tags"));
  }
  if (auto* d = present(*op, "description")) {
    TRY(u.description, json::get_string(*d, "description"));
  }
  if (auto* c = present(*op, "category")) {
    TRY(u.category, json::get_string(*c, "category"));
  }
  return u;
}

}  // namespace tavrin
