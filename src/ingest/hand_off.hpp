// The hand-off of a newly catalogued asset to background AI work: which task starts (the
// enrichment, the metadata-only embedding, or none) and with which picture.
//
// | Final type      | Enrichment when            | Picture given            |
// | Image           | a vision model is set      | the stored file          |
// | Vector          | a vision model is set      | the thumbnail            |
// | Pdf             | a text model is set        | the stored file          |
// | Video, Website  | never                      | -                        |
// Without enrichment, the metadata-only embedding starts when an embedding model is set.
//
// Thread-safety: decide_hand_off is reentrant; start_hand_off may be called from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ai/enrichment.hpp"
#include "base/fs.hpp"
#include "library/asset.hpp"
#include "media/media.hpp"

namespace tavrin {

struct AppState;

struct HandOff {
  enum class Kind { Enrich, EmbedMetadata, Nothing };
  Kind kind = Kind::Nothing;
  fs::path picture;  // for Enrich only

  bool operator==(const HandOff&) const = default;
};

HandOff decide_hand_off(AssetType final_type, const ModelSettings& models,
                        const fs::path& stored_file, const fs::path& thumbnail);

// Spawns the chosen task detached and returns at once; its outcome is its own to report.
// `pdf_text`: what a PDF says (from the media step), shown to the text model with the asset's
// original name; `embedding_text` already holds it.
void start_hand_off(const HandOff& decision, const Asset& asset, std::string embedding_text,
                    const ModelSettings& models, std::optional<media::PdfText> pdf_text,
                    std::shared_ptr<AppState> state);

}  // namespace tavrin
