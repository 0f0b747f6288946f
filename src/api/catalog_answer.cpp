/*
 * Writes catalog JSON by appending straight to one string and keeps the newest finished answer.
 * Both catalog_answer_body() overloads and the single-asset writer end in append_asset_sorted(),
 * so an asset has the same text everywhere. In CatalogAnswer, make_mu_ covers the slow building
 * and mu_ only the kept version and body; body_for() takes mu_ while holding make_mu_, so the
 * reverse order would risk a deadlock.
 */
#include "api/catalog_answer.hpp"

#include <charconv>

#include "base/uuid.hpp"
#include "library/catalog_text.hpp"

namespace tavrin::api {

void write_asset_sorted(json::Writer& w, const Asset& a) {
  std::string text;
  append_asset_sorted(text, a);
  w.number_text(text);  // an already formatted value
}

namespace {

inline void append_uint(std::string& out, uint64_t v) {
  // A 64-bit value has at most 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, items[i]);
  }
  out.push_back(']');
}

// An absent value is written as null, so its key is present in every asset.
void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out.append("null", 4);
}

void append_optional(std::string& out, const std::optional<uint32_t>& n) {
  if (n)
    append_uint(out, *n);
  else
    out.append("null", 4);
}

template <class Assets, class Get>
std::string body_of(const Assets& assets, uint32_t version, size_t guess, Get get) {
  std::string out;
  out.reserve(guess);
  out.append("{\"assets\":[", 11);
  bool first = true;
  for (const auto& item : assets) {
    if (!first) out.push_back(',');
    first = false;
    append_asset_sorted(out, get(item));
  }
  out.append("],\"version\":", 12);
  append_uint(out, version);
  out.push_back('}');
  return out;
}

}  // namespace

// The key order is fixed by the order of these statements, so a new member must be inserted at its
// alphabetical place. Keys are literals and need no escaping; string values go through
// append_json_string().
void append_asset_sorted(std::string& out, const Asset& a) {
  out.append("{\"aiEnriched\":");
  out.append(a.ai_enriched ? "true" : "false");
  out.append(",\"category\":");
  append_optional(out, a.category);
  out.append(",\"colorPalette\":");
  if (a.color_palette)
    append_strings(out, *a.color_palette);
  else
    out.append("null", 4);
  out.append(",\"description\":");
  append_optional(out, a.description);
  out.append(",\"fileName\":");
  append_json_string(out, a.file_name);
  out.append(",\"fileSize\":");
  append_uint(out, a.file_size);
  out.append(",\"height\":");
  append_optional(out, a.height);
  out.append(",\"id\":");
  append_json_string(out, a.id);
  out.append(",\"mimeType\":");
  append_json_string(out, a.mime_type);
  out.append(",\"originalName\":");
  append_json_string(out, a.original_name);
  out.append(",\"pageTitle\":");
  append_json_string(out, a.page_title);
  out.append(",\"pageUrl\":");
  append_json_string(out, a.page_url);
  out.append(",\"savedAt\":");
  append_json_string(out, a.saved_at);
  out.append(",\"sourceDomain\":");
  append_json_string(out, a.source_domain);
  out.append(",\"sourceUrl\":");
  append_json_string(out, a.source_url);
  out.append(",\"tags\":");
  append_strings(out, a.tags);
  out.append(",\"type\":");
  append_json_string(out, asset_type_name(a.type));
  out.append(",\"width\":");
  append_optional(out, a.width);
  out.push_back('}');
}

std::string catalog_answer_body(const Catalog& catalog) {
  // The guess only sizes the reservation: 10 assets reserve 7064 bytes, and a longer text merely
  // makes the string grow.
  return body_of(catalog.assets, catalog.version, 64 + catalog.assets.size() * 700,
                 [](const Asset& a) -> const Asset& { return a; });
}

std::string catalog_answer_body(const CatalogView& view) {
  // The catalog file's text is a close upper bound of the answer, which leaves out the file's
  // indentation; room that is reserved and never written costs no memory.
  size_t guess = view.text_bytes ? view.text_bytes : 64 + view.entries.size() * 700;
  // The number written into the body is format_version; the view's own version is used for the
  // cache and the entity tag instead.
  return body_of(
      view.entries, view.format_version, guess,
      [](const std::shared_ptr<const CatalogEntry>& e) -> const Asset& { return e->asset; });
}

CatalogAnswer::CatalogAnswer(fs::path file_dir)
    : tag_prefix_(uuid_v4().substr(0, 8)), file_dir_(std::move(file_dir)) {}

std::shared_ptr<const CachedBody> CatalogAnswer::cached(uint64_t version) const {
  std::lock_guard lk(mu_);
  // Before the first body is made version_ is 0 and body_ is null, so asking for version 0 also
  // gives nullptr.
  return version_ == version ? body_ : nullptr;
}

std::shared_ptr<const CachedBody> CatalogAnswer::body_for(
    const std::shared_ptr<const CatalogView>& view) {
  std::lock_guard making(make_mu_);
  // Another request may have made this version while this one waited for make_mu_, so look again
  // before building.
  if (auto made = cached(view->version)) return made;
  auto body = std::make_shared<const CachedBody>(
      std::make_shared<const std::string>(catalog_answer_body(*view)),
      tag_prefix_ + "-" + std::to_string(view->version), "application/json", file_dir_);
  // Taken only now, so cached() can still answer from the kept body while a new one is being
  // built.
  std::lock_guard lk(mu_);
  // A request that read an older view may arrive after a newer body was made: keep the newer.
  if (view->version >= version_) {
    version_ = view->version;
    body_ = body;
  }
  // The caller gets the body of its own view even if it was not kept: with version_ at 8, a view
  // of version 7 is answered but leaves body_ alone.
  return body;
}

}  // namespace tavrin::api
