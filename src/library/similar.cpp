#include "library/similar.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrin {

namespace {

// Where each id stands in one view (the first asset with it). Looking the hits up in a scan of a
// large catalog would cost more than ranking the vectors — every entry is a pointer to chase — so
// the index of the newest view asked about is kept for as long as that view lives.
using Positions = std::unordered_map<std::string_view, size_t>;

std::shared_ptr<const Positions> positions_of(const std::shared_ptr<const CatalogView>& view) {
  static std::mutex mu;
  static std::weak_ptr<const CatalogView> indexed_view;
  static std::shared_ptr<const Positions> index;
  std::lock_guard lk(mu);
  // A live view at the same address is the same view: it cannot be freed while `view` holds it.
  if (auto held = indexed_view.lock(); held && held == view) return index;
  auto fresh = std::make_shared<Positions>();
  fresh->reserve(view->entries.size());
  for (size_t i = 0; i < view->entries.size(); ++i) fresh->emplace(view->entries[i]->asset.id, i);
  indexed_view = view;
  index = fresh;
  return fresh;
}

}  // namespace

SimilarResult find_similar(const EmbeddingStore& store,
                           const std::shared_ptr<const CatalogView>& view, std::string_view id,
                           size_t limit) {
  const std::string own(id);
  std::shared_ptr<const Positions> positions = positions_of(view);
  if (!positions->contains(own)) return SimilarRefusal::UnknownAsset;
  std::optional<std::vector<float>> vector = store.get(own);
  if (!vector) return SimilarRefusal::NoVector;
  std::vector<SimilarAsset> out;
  if (limit == 0) return out;

  // Ask for one more than wanted, for the asset itself; vectors left behind by assets removed
  // some other way are rare, so a shortfall they cause is made up by asking again for more.
  size_t asked = limit + 1;
  for (;;) {
    std::vector<SearchHit> hits = store.search(*vector, asked);
    out.clear();
    for (const SearchHit& hit : hits) {
      if (out.size() == limit) break;
      if (hit.id == own) continue;
      auto at = positions->find(hit.id);
      if (at == positions->end()) continue;  // a vector whose asset is gone
      out.push_back(SimilarAsset{view->entries[at->second], hit.score});
    }
    if (out.size() >= limit || hits.size() < asked) return out;
    asked *= 2;
  }
}

}  // namespace tavrin
