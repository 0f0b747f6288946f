#include "ai/enrichment.hpp"

namespace tavrin {

Task<void> enrich_asset(std::string asset_id, AssetType type, fs::path picture_path,
                        fs::path stored_path, std::string ollama_url, std::string text_model,
                        std::string vision_model, std::string embedding_model,
                        std::shared_ptr<AppState> state) {
  co_return;
}

Task<void> embed_asset_metadata(std::string asset_id, std::string embedding_text,
                                std::string ollama_url, std::string embedding_model,
                                std::shared_ptr<AppState> state) {
  co_return;
}

}  // namespace tavrin
