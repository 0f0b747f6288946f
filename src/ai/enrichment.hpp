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
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "library/asset.hpp"
#include "media/media.hpp"
#include "state/state.hpp"

namespace tavrin {

// The four model-server settings copied from the configuration for one asset.
struct ModelSettings {
  std::string ollama_url;
  std::string text_model;
  std::string vision_model;
  std::string embedding_model;
};

// What the model is shown about one asset.
struct EnrichmentSubject {
  AssetType type = AssetType::Image;
  fs::path picture;                        // Image, Vector: the picture for the vision model
  std::string document_name;               // Pdf: the document's original name
  std::optional<media::PdfText> document;  // Pdf: its title and words, when they could be read
};

// Analyses the asset — an image or vector with the vision model and its picture; a PDF with the
// text model and pdf_analysis_text() of its name and words — and merges the result into its
// catalog record: AI tags appended to the tags it has, description and category replaced,
// aiEnriched set. Then, when the embedding model is not empty, embeds the updated record (a PDF
// with its words, pdf_embedding_text). A vector is stored only while the asset is in the catalog,
// so an asset deleted meanwhile leaves neither record nor vector behind.
//
// Returns the record as updated, or the error that stopped the enrichment (the record is then
// unchanged); a failed embedding after a stored enrichment is logged and not returned. Every
// outcome is logged.
Task<Result<Asset>> enrich_and_embed(std::string asset_id, EnrichmentSubject subject,
                                     ModelSettings models, std::shared_ptr<AppState> state);

// enrich_and_embed for a new asset, its outcome only logged.
Task<void> enrich_asset(std::string asset_id, EnrichmentSubject subject, ModelSettings models,
                        std::shared_ptr<AppState> state);

// Embeds `embedding_text` (the new record's text) and stores the vector under `asset_id`.
Task<void> embed_asset_metadata(std::string asset_id, std::string embedding_text,
                                std::string ollama_url, std::string embedding_model,
                                std::shared_ptr<AppState> state);

}  // namespace tavrin
