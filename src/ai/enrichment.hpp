// The background AI tasks the file processor starts for a new asset: enrichment (a description,
// tags and a category from the model server, merged into the catalog record, then the record's
// vector) and the metadata-only embedding for assets that are not enriched.
//
// Each task's outcome is only logged (target tavrin_desktop::processor). Requests to the model
// server go through process-wide queues — at most one generation request and four embedding
// requests in flight — so a bulk import does not make the server queue requests until their time
// limits run out; each request's time limit starts when it is actually sent. No lock of the
// shared state is held while a request is queued or in flight.
//
// Thread-safety: the tasks may be spawned from any thread, any number at once.
#pragma once

#include <memory>
#include <string>

#include "state/state.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "library/asset.hpp"

namespace tavrin {

// The four model-server settings copied from the configuration for one asset.
struct ModelSettings {
  std::string ollama_url;
  std::string text_model;
  std::string vision_model;
  std::string embedding_model;
};

// Analyses the asset — an image or vector with the vision model and the picture at
// `picture_path` (the stored file, or the drawing's thumbnail); a PDF with the text model and the
// text "PDF document: " followed by the stored file's name — and merges the result into its
// catalog record. Then, when the embedding model is not empty, embeds the updated record.
Task<void> enrich_asset(std::string asset_id, AssetType type, fs::path picture_path,
                        fs::path stored_path, ModelSettings models,
                        std::shared_ptr<AppState> state);

// Embeds `embedding_text` (the new record's text) and stores the vector under `asset_id`.
Task<void> embed_asset_metadata(std::string asset_id, std::string embedding_text,
                                std::string ollama_url, std::string embedding_model,
                                std::shared_ptr<AppState> state);

}  // namespace tavrin
