/*
 * Takes an asset from the model's analysis through the catalog update to its vector, in that order
 * because the embedded text is made from the updated record. Progress is told through events that
 * carry describing_count, which goes up once at the start and down once on each return after it. A
 * failed analysis or update is returned to the caller, while a failed embedding is only logged,
 * since the description is already stored. Metadata-only embedding skips the analysis and enters
 * at the last step.
 */
#include "ai/enrichment.hpp"

#include <algorithm>

#include "ai/analysis.hpp"
#include "ai/document_text.hpp"
#include "ai/embedding_text.hpp"
#include "ai/queued_embedding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "library/embedding_store.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::processor");
  return l;
}

// Keeps the existing tags as they are and appends each new one, trimmed and lower-cased, unless
// it is empty or already present.
void merge_tags(std::vector<std::string>& tags, const std::vector<std::string>& found) {
  // Only the new tag is lower-cased, and the comparison is exact: tags "Cat" with found " cat ",
  // "Dog" and "dog" end as "Cat", "cat", "dog".
  for (const auto& raw : found) {
    std::string tag = unicode_lower(trim_unicode_space(raw));
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
}

// Stores the vector unless the asset has left the catalog. The check is made under the
// embeddings lock, with the catalog lock held before it as a deletion holds them: a deletion
// either finds this vector and removes it, or has removed the record before the check.
Task<bool> store_vector_if_recorded(const std::shared_ptr<AppState>& state, const std::string& id,
                                    std::vector<float> vector) {
  auto catalog_lock = state->catalog.read();
  auto catalog = co_await std::move(catalog_lock);
  std::shared_ptr<CatalogStore> records = *catalog;
  auto lock = state->embeddings.write();
  auto embeddings = co_await std::move(lock);
  // Taken only now: a view from before the wait for the embeddings lock could still show an asset
  // deleted during that wait.
  auto view_op = records->view();
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  if (view->find(id) == nullptr) co_return false;
  // There may be no embedding store; the vector is then dropped, yet the result is true, because
  // false means only that the asset is gone.
  if (*embeddings) (*embeddings)->set(id, std::move(vector));
  co_return true;
}

// Stores without looking at the catalog, for callers that do not ask for that check.
Task<void> store_vector(const std::shared_ptr<AppState>& state, const std::string& id,
                        std::vector<float> vector) {
  auto lock = state->embeddings.write();
  auto embeddings = co_await std::move(lock);
  if (*embeddings) (*embeddings)->set(id, std::move(vector));
}

// Embeds `text` and stores the vector under `asset_id`, logging the outcome; `done` is the
// success line. `only_if_recorded`: store it only while the asset is in the catalog.
Task<void> embed_and_store(std::string asset_id, std::string text, std::string ollama_url,
                           std::string embedding_model, std::shared_ptr<AppState> state,
                           std::string_view done, bool only_if_recorded = false) {
  auto embed = queued_embedding(std::move(ollama_url), std::move(embedding_model), std::move(text));
  Result<std::vector<float>> vector = co_await std::move(embed);
  // The failure ends here: the task has no result, so callers learn of it only from the log.
  if (!vector) {
    logger().warn("Embedding generation failed for asset {}: {}", asset_id, vector.error().message);
    co_return;
  }
  if (only_if_recorded) {
    // The store tasks take the state and id by reference; both live in this coroutine, which waits
    // for them to finish.
    auto store = store_vector_if_recorded(state, asset_id, std::move(*vector));
    if (!co_await std::move(store)) co_return;  // deleted meanwhile
  } else {
    auto store = store_vector(state, asset_id, std::move(*vector));
    co_await std::move(store);
  }
  logger().info("{} for asset {}", done, asset_id);
}

// The enrichment-started, -done and -failed events: which asset, and how many are being described
// now, so a follower can show the progress of a whole import.
void tell_enrichment(const AppState& state, std::string_view event, const std::string& asset_id,
                     uint32_t describing, const std::string* error = nullptr) {
  // The count is passed in as a value, so the event shows what this task's own step up or down
  // produced, even if other tasks change the counter meanwhile.
  json::object o;
  o["assetId"] = asset_id;
  o["describing"] = describing;
  if (error) o["error"] = *error;
  state.emit(std::string(event), o);
}

}  // namespace

Task<Result<Asset>> enrich_and_embed(std::string asset_id, EnrichmentSubject subject,
                                     ModelSettings models, std::shared_ptr<AppState> state) {
  Result<EnrichmentResult> analysis = fail(ErrorKind::Invalid, "no analysis");
  bool described = subject.type == AssetType::Image || subject.type == AssetType::Vector ||
                   subject.type == AssetType::Pdf;
  // Refused before the counter goes up and without any event, so each started event belongs to an
  // asset a model is asked about.
  if (!described) co_return fail(ErrorKind::Invalid, "Videos and web pages are not described");
  // With two assets already being described, this one reports 3; if nothing else changes, its end
  // reports 2.
  tell_enrichment(*state, "enrichment-started", asset_id, ++state->describing_count);
  if (subject.type == AssetType::Image || subject.type == AssetType::Vector) {
    // The address is copied, not moved, because the embedding step below needs it again.
    auto op = analyze_image(models.ollama_url, models.vision_model, subject.picture);
    analysis = co_await std::move(op);
  } else if (subject.type == AssetType::Pdf) {
    auto op = analyze_text(models.ollama_url, models.text_model,
                           pdf_analysis_text(subject.document_name, subject.document));
    analysis = co_await std::move(op);
  }
  if (!analysis) {
    logger().warn("AI enrichment failed for asset {}: {}", asset_id, analysis.error().message);
    // From here on each way out lowers the counter exactly once; a new early return before the
    // done event must do the same, or followers would see an asset being described forever.
    tell_enrichment(*state, "enrichment-failed", asset_id, --state->describing_count,
                    &analysis.error().message);
    co_return std::unexpected(std::move(analysis.error()));
  }

  Result<Asset> updated = fail(ErrorKind::NotFound, "Asset not found: " + asset_id);
  {
    EnrichmentResult found = std::move(*analysis);
    // Holds its own copy of the result and works on the record it is given at the time of the
    // update, not on one from before the analysis. Tags are merged, while description and category
    // are overwritten.
    auto change = [found](Asset& a) {
      merge_tags(a.tags, found.tags);
      a.description = found.description;
      a.category = found.category;
      a.ai_enriched = true;
    };
    // The guard ends with this block, so the catalog lock is not held during the slow embedding
    // request.
    auto lock = state->catalog.read();
    auto catalog = co_await std::move(lock);
    auto update = (*catalog)->update_asset(asset_id, change);
    updated = co_await std::move(update);
    if (!updated) {
      logger().error("Failed to update asset {} with AI data: {}", asset_id,
                     updated.error().message);
      tell_enrichment(*state, "enrichment-failed", asset_id, --state->describing_count,
                      &updated.error().message);
      co_return updated;
    }
  }
  logger().info("AI enrichment complete for asset {}", asset_id);
  // Sent before the vector is made: the count covers describing only, and a later embedding
  // failure does not turn this into a failed event.
  tell_enrichment(*state, "enrichment-done", asset_id, --state->describing_count);
  // An empty model name switches embedding off; the asset still counts as described.
  if (models.embedding_model.empty()) co_return updated;

  std::string text;
  {
    auto lock = state->catalog.read();
    auto catalog = co_await std::move(lock);
    auto read = (*catalog)->view();
    std::shared_ptr<const CatalogView> current = co_await std::move(read);
    // Looked up afresh so that edits made since the update enter the text. The pointer is good
    // only while the view is held, so the text is built inside this block.
    const Asset* now = current->find(asset_id);
    // The description did succeed, so the record as updated is returned although the asset is
    // gone.
    if (now == nullptr) co_return updated;  // deleted meanwhile
    text = subject.type == AssetType::Pdf ? pdf_embedding_text(*now, subject.document)
                                          : asset_to_embedding_text(*now);
  }
  // The asset can still be deleted while the embedding request waits in its queue, so the check is
  // repeated when the vector is stored.
  auto embed = embed_and_store(asset_id, std::move(text), std::move(models.ollama_url),
                               std::move(models.embedding_model), std::move(state),
                               "Embedding generated", /*only_if_recorded=*/true);
  co_await std::move(embed);
  co_return updated;
}

// Drops the result, for callers that follow the outcome through the events and the log.
Task<void> enrich_asset(std::string asset_id, EnrichmentSubject subject, ModelSettings models,
                        std::shared_ptr<AppState> state) {
  auto op = enrich_and_embed(std::move(asset_id), std::move(subject), std::move(models),
                             std::move(state));
  (void)co_await std::move(op);
}

// Sends no enrichment events, leaves the counter alone and stores the vector without checking that
// the asset is in the catalog.
Task<void> embed_asset_metadata(std::string asset_id, std::string embedding_text,
                                std::string ollama_url, std::string embedding_model,
                                std::shared_ptr<AppState> state) {
  auto embed = embed_and_store(std::move(asset_id), std::move(embedding_text),
                               std::move(ollama_url), std::move(embedding_model), std::move(state),
                               "Embedding generated (metadata-only)");
  co_await std::move(embed);
}

}  // namespace tavrin
