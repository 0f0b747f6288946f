#include "ingest/hand_off.hpp"

#include "app/state.hpp"
#include "base/runtime.hpp"

namespace tavrin {
namespace {

// Stand-ins until the AI services provide the enrichment and embedding tasks.
Task<void> enrich_placeholder(std::string, AssetType, fs::path, fs::path, ModelSettings,
                              std::shared_ptr<AppState>) {
  co_return;
}
Task<void> embed_placeholder(std::string, std::string, ModelSettings, std::shared_ptr<AppState>) {
  co_return;
}

}  // namespace

HandOff decide_hand_off(AssetType final_type, const ModelSettings& models,
                        const fs::path& stored_file, const fs::path& thumbnail) {
  HandOff h;
  switch (final_type) {
    case AssetType::Image:
      if (!models.vision_model.empty()) h = {HandOff::Kind::Enrich, stored_file};
      break;
    case AssetType::Vector:
      if (!models.vision_model.empty()) h = {HandOff::Kind::Enrich, thumbnail};
      break;
    case AssetType::Pdf:
      if (!models.text_model.empty()) h = {HandOff::Kind::Enrich, stored_file};
      break;
    case AssetType::Video:
    case AssetType::Website:
      break;
  }
  if (h.kind == HandOff::Kind::Nothing && !models.embedding_model.empty())
    h.kind = HandOff::Kind::EmbedMetadata;
  return h;
}

void start_hand_off(const HandOff& decision, const Asset& asset, std::string embedding_text,
                    const ModelSettings& models, const fs::path& stored_file,
                    std::shared_ptr<AppState> state) {
  switch (decision.kind) {
    case HandOff::Kind::Enrich:
      spawn(enrich_placeholder(asset.id, asset.type, decision.picture, stored_file, models,
                               std::move(state)),
            "enrichment " + asset.id);
      break;
    case HandOff::Kind::EmbedMetadata:
      spawn(embed_placeholder(asset.id, std::move(embedding_text), models, std::move(state)),
            "embedding " + asset.id);
      break;
    case HandOff::Kind::Nothing:
      break;
  }
}

std::string embedding_text_for(const Asset& asset) { return {}; }

}  // namespace tavrin
