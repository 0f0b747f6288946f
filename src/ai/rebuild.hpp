// The embedding rebuild: embeds every asset of the catalog again, one at a time in catalog order,
// reporting progress through the shell as `embedding-progress` {current, total, failed} after each
// asset (failed: how many so far could not be embedded) and `embedding-rebuild-complete` (null)
// at the end. A failed asset is logged at warning level and keeps whatever vector it had; nothing
// is removed. The store is written once more when the rebuild ends. A PDF's vector is made of its
// record and the words of the stored document, read again through the installed reader, as when
// it was described.
//
// Thread-safety: any number of rebuilds may run side by side; each holds the `catalog` lock only
// for its initial read and the `embeddings` lock only around each store change.
#pragma once

#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "state/state.hpp"

namespace tavrin {

Task<void> do_rebuild_embeddings(std::shared_ptr<AppState> state, std::string ollama_url,
                                 std::string embedding_model);

}  // namespace tavrin
