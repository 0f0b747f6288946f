// GET /api/duplicates and GET /api/assets/{id}/duplicates: exact and near copies among the
// catalog's assets, from the hash index joined with the catalog (an index entry of an asset the
// catalog no longer has is never answered).
#include <algorithm>
#include <bit>

#include "api/handlers.hpp"
#include "base/json.hpp"
#include "library/duplicate_groups.hpp"

namespace tavrin::api {

namespace {

// The store handle stays in scope until view() has been awaited. The returned pointer shares
// ownership of the view, so callers go on using it after the handle is gone.
Task<std::shared_ptr<const CatalogView>> current_view(const ApiContext& ctx) {
  auto op = ctx.state->catalog.read();
  auto store = co_await std::move(op);
  auto view_op = (*store)->view();
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  co_return view;
}

// The index entries of the view's assets, in catalog order.
std::vector<std::optional<AssetHashes>> entries_of(const HashIndex* index,
                                                   const CatalogView& view) {
  // Without an index the result still has one empty entry per asset, because callers use a catalog
  // position as the index into it. The answer then shows no groups and an indexed count of 0.
  if (index == nullptr) return std::vector<std::optional<AssetHashes>>(view.size());
  std::vector<std::string_view> ids;
  ids.reserve(view.size());
  for (size_t i = 0; i < view.size(); ++i) ids.push_back(view.asset(i).id);
  return index->lookup(ids);
}

// Builds the JSON by hand with the keys in alphabetical order. Only near groups carry a distance,
// for example {"groups":[{"distance":3,"ids":["a","b"],"kind":"near"}],"indexed":5,"total":7},
// where two of the seven assets have no index entry.
std::string duplicates_text(const CatalogView& view,
                            const std::vector<std::optional<AssetHashes>>& entries) {
  const std::vector<DuplicateGroup> groups = find_duplicate_groups(entries);
  const size_t indexed = static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.has_value(); }));
  std::string out = "{\"groups\":[";
  bool first = true;
  for (const DuplicateGroup& g : groups) {
    out += first ? "{" : ",{";
    first = false;
    if (g.kind == DuplicateGroup::Kind::Near) {
      out += "\"distance\":";
      out += std::to_string(g.distance);
      out += ",";
    }
    out += "\"ids\":[";
    for (size_t m = 0; m < g.members.size(); ++m) {
      if (m) out += ",";
      // Group members are positions in entries, which are also positions in the view, so both must
      // come from the same view.
      json::append_escaped(out, view.asset(g.members[m]).id);
    }
    out += g.kind == DuplicateGroup::Kind::Exact ? "],\"kind\":\"exact\"}" : "],\"kind\":\"near\"}";
  }
  out += "],\"indexed\":";
  out += std::to_string(indexed);
  out += ",\"total\":";
  out += std::to_string(view.size());
  out += "}";
  return out;
}

struct Match {
  size_t position;  // in the catalog
  bool exact;
  int distance;
};

// The copies of the asset at `self`: every other asset with its content hash, then every other
// one within the near threshold, nearest first; catalog order among equals.
std::vector<Match> copies_of(size_t self, const std::vector<std::optional<AssetHashes>>& entries) {
  std::vector<Match> out;
  // The caller must have checked that entries[self] holds a value.
  const AssetHashes& mine = *entries[self];
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == self || !entries[i]) continue;
    const AssetHashes& other = *entries[i];
    const bool both = mine.perceptual_hash && other.perceptual_hash;
    // The distance is the number of differing bits: 1011 and 1110 differ in 0101, which gives 2.
    // The 0 used when either hash is missing is no real distance, so the near test below also asks
    // for both.
    const int distance = both ? std::popcount(*mine.perceptual_hash ^ *other.perceptual_hash) : 0;
    // Equal content is tested first, so such a copy is listed once, as exact, even when its
    // perceptual hash is also within the threshold.
    if (other.content_hash == mine.content_hash)
      out.push_back({i, true, 0});
    else if (both && distance <= kNearDuplicateThreshold)
      out.push_back({i, false, distance});
  }
  // Exact copies must be compared by kind before distance, since a near copy can also have
  // distance 0. The loop above adds matches in catalog order, and the stable sort keeps that order
  // among equals.
  std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
    if (a.exact != b.exact) return a.exact;
    return a.distance < b.distance;
  });
  return out;
}

}  // namespace

Task<Response> duplicates(const ApiContext& ctx) {
  auto view_op = current_view(ctx);
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  std::shared_ptr<HashIndex> index = ctx.state->hashes;
  // The closure holds its own shared pointers, so the view and the index stay alive while it runs.
  auto work =
      blocking([view, index] { return duplicates_text(*view, entries_of(index.get(), *view)); });
  std::string text = co_await std::move(work);
  co_return json_response(200, std::move(text));
}

Task<Response> asset_duplicates(const ApiContext& ctx, std::string id) {
  auto view_op = current_view(ctx);
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  std::shared_ptr<HashIndex> index = ctx.state->hashes;
  // The id is copied rather than moved, because the 404 message below still needs it. nullopt
  // means that the catalog has no such asset.
  auto work = blocking([view, index, id]() -> std::optional<std::string> {
    // The view's size serves as the "not found" position, as no asset can have it.
    size_t self = view->size();
    for (size_t i = 0; i < view->size(); ++i) {
      if (view->asset(i).id == id) {
        self = i;
        break;
      }
    }
    if (self == view->size()) return std::nullopt;
    std::string out = "{\"results\":[";
    std::vector<std::optional<AssetHashes>> entries = entries_of(index.get(), *view);
    // An asset that is in the catalog but not in the index gets a 200 with empty results, not a
    // 404.
    if (entries[self]) {
      bool first = true;
      for (const Match& m : copies_of(self, entries)) {
        out += first ? "{\"asset\":" : ",{\"asset\":";
        first = false;
        const Asset& a = view->asset(m.position);
        append_asset_sorted(out, a);
        out += ",\"distance\":";
        out += std::to_string(m.distance);
        out += ",\"id\":";
        json::append_escaped(out, a.id);
        out += m.exact ? ",\"kind\":\"exact\"}" : ",\"kind\":\"near\"}";
      }
    }
    out += "]}";
    return out;
  });
  std::optional<std::string> text = co_await std::move(work);
  if (!text) co_return error_json(404, "Asset not found: " + id);
  co_return json_response(200, std::move(*text));
}

}  // namespace tavrin::api
