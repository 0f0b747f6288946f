#include "ai/enrichment.hpp"

#include <algorithm>

#include "ai/analysis.hpp"
#include "library/embedding_store.hpp"
#include "ai/embedding_text.hpp"
#include "ai/queued_embedding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::processor");
  return l;
}

// Keeps the existing tags as they are and appends each new one, trimmed and lower-cased, unless
// it is empty or already present.
void merge_tags(std::vector<std::string>& tags, const std::vector<std::string>& found) {
  for (const auto& raw : found) {
    std::string tag = unicode_lower(trim_unicode_space(raw));
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
  }
}

Task<void> store_vector(const std::shared_ptr<AppState>& state, const std::string& id,
                        std::vector<float> vector) {
  auto lock = state->embeddings.write();
  auto embeddings = co_await std::move(lock);
  if (*embeddings) (*embeddings)->set(id, std::move(vector));
}

// Embeds `text` and stores the vector under `asset_id`, logging the outcome; `done` is the
// success line.
Task<void> embed_and_store(std::string asset_id, std::string text, std::string ollama_url,
                           std::string embedding_model, std::shared_ptr<AppState> state,
                           std::string_view done) {
  auto embed = queued_embedding(std::move(ollama_url), std::move(embedding_model), std::move(text));
  Result<std::vector<float>> vector = co_await std::move(embed);
  if (!vector) {
    logger().warn("Embedding generation failed for asset {}: {}", asset_id, vector.error().message);
    co_return;
  }
  auto store = store_vector(state, asset_id, std::move(*vector));
  co_await std::move(store);
  logger().info("{} for asset {}", done, asset_id);
}

}  // namespace

Task<void> enrich_asset(std::string asset_id, AssetType type, fs::path picture_path,
                        fs::path stored_path, ModelSettings models,
                        std::shared_ptr<AppState> state) {
  Result<EnrichmentResult> analysis = fail(ErrorKind::Invalid, "no analysis for this asset type");
  if (type == AssetType::Image || type == AssetType::Vector) {
    auto op = analyze_image(models.ollama_url, models.vision_model, picture_path);
    analysis = co_await std::move(op);
  } else if (type == AssetType::Pdf) {
    auto op = analyze_text(models.ollama_url, models.text_model,
                           "PDF document: " + stored_path.filename().string());
    analysis = co_await std::move(op);
  } else {
    co_return;  // videos and web pages are not enriched
  }
  if (!analysis) {
    logger().warn("AI enrichment failed for asset {}: {}", asset_id, analysis.error().message);
    co_return;
  }

  {
    EnrichmentResult found = std::move(*analysis);
    auto change = [found](Asset& a) {
      merge_tags(a.tags, found.tags);
      a.description = found.description;
      a.category = found.category;
      a.ai_enriched = true;
    };
    auto lock = state->catalog.read();
    auto catalog = co_await std::move(lock);
    auto update = (*catalog)->update_asset(asset_id, change);
    Result<Asset> updated = co_await std::move(update);
    if (!updated) {
      logger().error("Failed to update asset {} with AI data: {}", asset_id,
                     updated.error().message);
      co_return;
    }
  }
  logger().info("AI enrichment complete for asset {}", asset_id);
  if (models.embedding_model.empty()) co_return;

  std::string text;
  {
    auto lock = state->catalog.read();
    auto catalog = co_await std::move(lock);
    auto read = (*catalog)->read();
    Catalog current = co_await std::move(read);
    auto it = std::find_if(current.assets.begin(), current.assets.end(),
                           [&](const Asset& a) { return a.id == asset_id; });
    if (it == current.assets.end()) co_return;  // deleted meanwhile
    text = asset_to_embedding_text(*it);
  }
  auto embed =
      embed_and_store(std::move(asset_id), std::move(text), std::move(models.ollama_url),
                      std::move(models.embedding_model), std::move(state), "Embedding generated");
  co_await std::move(embed);
}

Task<void> embed_asset_metadata(std::string asset_id, std::string embedding_text,
                                std::string ollama_url, std::string embedding_model,
                                std::shared_ptr<AppState> state) {
  auto embed = embed_and_store(std::move(asset_id), std::move(embedding_text),
                               std::move(ollama_url), std::move(embedding_model), std::move(state),
                               "Embedding generated (metadata-only)");
  co_await std::move(embed);
}

}  // namespace tavrin
