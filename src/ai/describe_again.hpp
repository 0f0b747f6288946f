// Describing assets again on request: one asset now, or every asset of the library (or those not
// described yet) one after another in the background.
//
// Describing again is the enrichment a new asset gets (enrich_and_embed): pictures and drawings
// with the vision model, PDFs with the text model and the words of their first pages (read again
// from the stored document in the media worker); the AI tags are appended to the tags the asset
// has, description and category replaced, then the asset's vector made anew. Requests wait in the
// process-wide generation queue like every other. An asset deleted while it is being described
// stays deleted: the catalog update only ever changes an existing record, and the vector is
// stored only while the record exists.
//
// Thread-safety: every function may be called from any task, any number at once; only one run over
// the library is allowed at a time per state.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "library/asset.hpp"
#include "state/state.hpp"

namespace tavrin {

// Pictures, drawings and PDFs are described; videos and web pages never.
bool describable(AssetType type);

struct DescribeFailure {
  enum class Why {
    UnknownAsset,    // no asset with this id (also when it was deleted meanwhile)
    NotDescribable,  // a video or web page, or its model is not configured
    Failed,          // the model server or the catalog failed; `message` says how
  };
  Why why = Why::Failed;
  std::string message;
};

// Describes the asset again now and returns its record as described.
Task<std::expected<Asset, DescribeFailure>> describe_again(std::shared_ptr<AppState> state,
                                                           std::string asset_id);

// Which assets a run over the library describes: those not described yet, or all of them; both
// only the describable ones whose model is configured.
enum class DescribeScope { Undescribed, All };
std::optional<DescribeScope> describe_scope_from_name(
    std::string_view name);  // "undescribed", "all"

// How far the library is described: the assets that can be described at all (pictures, drawings
// and PDFs, whatever models are configured) and how many of them have an AI description.
struct DescriptionCounts {
  size_t describable = 0;
  size_t described = 0;
};
Task<DescriptionCounts> count_descriptions(std::shared_ptr<AppState> state);

// Starts a run over the library in the background and returns the number of assets it will
// describe, or nothing when a run is already going on. Reports through the state's events:
//   describe-progress  {"current": i, "done": d, "failed": f, "total": n} after each asset
//   describe-complete  {"done": d, "failed": f, "total": n} at the end (also when n is 0)
// and logs "Describing again complete: <d> described, <f> failed" at information level.
Task<std::optional<size_t>> start_describing(std::shared_ptr<AppState> state, DescribeScope scope);

}  // namespace tavrin
