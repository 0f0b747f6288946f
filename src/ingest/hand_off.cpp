/*
 * Splits the hand-off into a choice and an action. The choice depends only on its arguments and
 * starts nothing; the action switches on the chosen kind alone and does not consult the model
 * settings again to decide. Everything a task needs is passed at the spawn, because the task can
 * run on after the caller has returned.
 */
#include "ingest/hand_off.hpp"

#include "ai/enrichment.hpp"
#include "base/runtime.hpp"
#include "state/state.hpp"

namespace tavrin {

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
  // Reached by videos and websites, and by the other types when their model is unset; picture
  // stays empty. With no embedding model either, kind remains Nothing.
  if (h.kind == HandOff::Kind::Nothing && !models.embedding_model.empty())
    h.kind = HandOff::Kind::EmbedMetadata;
  return h;
}

void start_hand_off(const HandOff& decision, const Asset& asset, std::string embedding_text,
                    const ModelSettings& models, std::optional<media::PdfText> pdf_text,
                    std::shared_ptr<AppState> state) {
  switch (decision.kind) {
    case HandOff::Kind::Enrich: {
      EnrichmentSubject subject{asset.type, decision.picture, asset.original_name,
                                std::move(pdf_text)};
      spawn(enrich_asset(asset.id, std::move(subject), models, std::move(state)),
            "enrichment " + asset.id);
      break;
    }
    case HandOff::Kind::EmbedMetadata:
      spawn(embed_asset_metadata(asset.id, std::move(embedding_text), models.ollama_url,
                                 models.embedding_model, std::move(state)),
            "embedding " + asset.id);
      break;
    case HandOff::Kind::Nothing:
      break;
  }
}

}  // namespace tavrin
