// The body of GET /api/catalog: the catalog as a compact JSON object with every member in
// ascending key order. CatalogAnswer keeps the last body with the catalog bytes it was made from,
// so a catalog file that has not changed since is answered without parsing and serialising it
// again; the file itself is still read on every request.
//
// Thread-safety: CatalogAnswer may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "library/asset.hpp"

namespace tavrin::api {

// {"assets":[...],"version":N}, each asset's members in ascending key order.
std::string catalog_answer_body(const Catalog& catalog);
// One asset the same way (also the PATCH answer).
void write_asset_sorted(json::Writer& w, const Asset& a);

class CatalogAnswer {
 public:
  // The body for these file bytes (nullopt: the file could not be read, so the default catalog).
  std::shared_ptr<const std::string> body_for(std::optional<std::string> file_bytes);
  // The last body and the file bytes it was made from (both null before the first).
  std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>> last() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> bytes_;  // the file bytes body_ was made from
  std::shared_ptr<const std::string> body_;
};

}  // namespace tavrin::api
