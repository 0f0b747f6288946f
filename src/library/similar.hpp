// "More like this": the assets whose stored vectors are nearest to one asset's vector, joined
// with their records.
//
// The ranking is the embedding store's search with the asset's own vector as the query (cosine
// similarity, hits below kSearchThreshold dropped, best first). The asset itself is left out, and
// so are vectors whose asset is no longer in the catalog (they cannot be shown).
//
// Thread-safety: may be called from any thread. REQUIRES the caller to hold the `embeddings` lock
// in shared mode for the store; the view is immutable.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "library/catalog_store.hpp"
#include "library/embedding_store.hpp"

namespace tavrin {

struct SimilarAsset {
  std::shared_ptr<const CatalogEntry> entry;
  float score = 0;
};

// Why there is no list.
enum class SimilarRefusal {
  UnknownAsset,  // no asset with this id in the view
  NoVector,      // the asset has no stored vector yet
};

using SimilarResult = std::variant<std::vector<SimilarAsset>, SimilarRefusal>;

// At most `limit` assets, best first. The first call for a view indexes its ids (one pass over
// the catalog); later calls for the same view reuse the index.
SimilarResult find_similar(const EmbeddingStore& store,
                           const std::shared_ptr<const CatalogView>& view, std::string_view id,
                           size_t limit);

}  // namespace tavrin
