#include "library/similar.hpp"

#include <string>
#include <unordered_map>

namespace tavrin {

SimilarResult find_similar(const EmbeddingStore& store, const CatalogView& view,
                           std::string_view id, size_t limit) {
  const std::string own(id);
  if (view.find(own) == nullptr) return SimilarRefusal::UnknownAsset;
  std::optional<std::vector<float>> vector = store.get(own);
  if (!vector) return SimilarRefusal::NoVector;
  std::vector<SimilarAsset> out;
  if (limit == 0) return out;

  // Ask for one more than wanted, for the asset itself; vectors left behind by assets removed
  // some other way are rare, so a shortfall they cause is made up by asking again for more.
  size_t asked = limit + 1;
  for (;;) {
    std::vector<SearchHit> hits = store.search(*vector, asked);
    std::unordered_map<std::string_view, size_t> wanted;  // id -> position in hits
    wanted.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i)
      if (hits[i].id != own) wanted.emplace(hits[i].id, i);
    std::vector<std::shared_ptr<const CatalogEntry>> found(hits.size());
    size_t left = wanted.size();
    for (const auto& entry : view.entries) {
      if (left == 0) break;
      auto it = wanted.find(entry->asset.id);
      if (it == wanted.end() || found[it->second]) continue;  // the first of equal ids counts
      found[it->second] = entry;
      --left;
    }
    out.clear();
    for (size_t i = 0; i < hits.size() && out.size() < limit; ++i)
      if (found[i]) out.push_back(SimilarAsset{std::move(found[i]), hits[i].score});
    if (out.size() >= limit || hits.size() < asked) return out;
    asked *= 2;
  }
}

}  // namespace tavrin
