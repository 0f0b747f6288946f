#include "api/catalog_answer.hpp"

namespace tavrin::api {

void write_asset_sorted(json::Writer& w, const Asset& a) {
  w.begin_object();
  w.key("aiEnriched");
  w.boolean(a.ai_enriched);
  w.key("category");
  w.optional_string(a.category);
  w.key("colorPalette");
  if (a.color_palette)
    w.string_array(*a.color_palette);
  else
    w.null();
  w.key("description");
  w.optional_string(a.description);
  w.key("fileName");
  w.string(a.file_name);
  w.key("fileSize");
  w.uint(a.file_size);
  w.key("height");
  if (a.height)
    w.uint(*a.height);
  else
    w.null();
  w.key("id");
  w.string(a.id);
  w.key("mimeType");
  w.string(a.mime_type);
  w.key("originalName");
  w.string(a.original_name);
  w.key("pageTitle");
  w.string(a.page_title);
  w.key("pageUrl");
  w.string(a.page_url);
  w.key("savedAt");
  w.string(a.saved_at);
  w.key("sourceDomain");
  w.string(a.source_domain);
  w.key("sourceUrl");
  w.string(a.source_url);
  w.key("tags");
  w.string_array(a.tags);
  w.key("type");
  w.string(asset_type_name(a.type));
  w.key("width");
  if (a.width)
    w.uint(*a.width);
  else
    w.null();
  w.end_object();
}

std::string catalog_answer_body(const Catalog& catalog) {
  std::string out;
  out.reserve(64 + catalog.assets.size() * 700);
  json::Writer w(out, json::Writer::Style::Compact);
  w.begin_object();
  w.key("assets");
  w.begin_array();
  for (const auto& a : catalog.assets) write_asset_sorted(w, a);
  w.end_array();
  w.key("version");
  w.uint(catalog.version);
  w.end_object();
  return out;
}

std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>
CatalogAnswer::last() const {
  std::lock_guard lk(mu_);
  return {bytes_, body_};
}

std::shared_ptr<const std::string> CatalogAnswer::body_for(std::optional<std::string> file_bytes) {
  std::shared_ptr<const std::string> bytes, body;
  {
    std::lock_guard lk(mu_);
    bytes = bytes_;
    body = body_;
  }
  if (file_bytes && bytes && *bytes == *file_bytes) return body;
  Catalog catalog;
  if (file_bytes) {
    if (auto parsed = parse_catalog(*file_bytes)) catalog = std::move(*parsed);
  }
  auto made = std::make_shared<const std::string>(catalog_answer_body(catalog));
  if (file_bytes) {
    auto kept = std::make_shared<const std::string>(std::move(*file_bytes));
    std::lock_guard lk(mu_);
    bytes_ = std::move(kept);
    body_ = made;
  }
  return made;
}

}  // namespace tavrin::api
