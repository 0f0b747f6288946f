// The body of GET /api/catalog: the catalog as a compact JSON object with every member in
// ascending key order. CatalogAnswer keeps the body made for the newest catalog version it has
// seen, with its entity tag and (on first demand) its gzip form, so an unchanged catalog is
// answered without serialising it again, and a client that holds it gets 304. A large answer is
// kept in a file of the answer cache directory (api/file_body.hpp), not in memory.
//
// Thread-safety: CatalogAnswer may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/cached_body.hpp"
#include "base/json.hpp"
#include "library/asset.hpp"
#include "library/catalog_store.hpp"

namespace tavrin::api {

// {"assets":[...],"version":N}, each asset's members in ascending key order.
std::string catalog_answer_body(const Catalog& catalog);
std::string catalog_answer_body(const CatalogView& view);
// One asset the same way (also the PATCH answer).
void write_asset_sorted(json::Writer& w, const Asset& a);
void append_asset_sorted(std::string& out, const Asset& a);

class CatalogAnswer {
 public:
  // `file_dir`: where large answers are kept (empty: in memory).
  explicit CatalogAnswer(fs::path file_dir = answer_cache_dir());
  // The answer made for this catalog version; nullptr when it has not been made yet.
  std::shared_ptr<const CachedBody> cached(uint64_t version) const;
  // The answer for this view, made once per version. Blocking.
  std::shared_ptr<const CachedBody> body_for(const std::shared_ptr<const CatalogView>& view);

 private:
  std::string tag_prefix_;  // differs between runs, as versions start again at 1
  fs::path file_dir_;
  mutable std::mutex mu_;  // guards version_ and body_
  uint64_t version_ = 0;
  std::shared_ptr<const CachedBody> body_;
  std::mutex make_mu_;  // one body made at a time, so concurrent requests make it once
};

}  // namespace tavrin::api
