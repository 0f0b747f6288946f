// Describing and finding a PDF by what it says: the text the text model is shown about a document,
// the text its vector is made of, and the reader that gets a stored document's words.
//
// The words of a PDF are read in the media worker, the isolated process that opens documents
// anyway; the program installs a reader that runs it (set_pdf_text_reader). Without one, a PDF is
// described by its name alone.
//
// Thread-safety: reentrant; the reader may be installed and used from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "library/asset.hpp"
#include "media/media.hpp"

namespace tavrin {

// "PDF document: <original name>", then on lines of their own "Title: <title>" and the words of the
// first pages, each only when present. The analysis cuts the whole to its limit, so the name and
// title always survive and the words fill what is left.
std::string pdf_analysis_text(std::string_view original_name,
                              const std::optional<media::PdfText>& document);

// The record's embedding text (asset_to_embedding_text) followed by the document's title, when it
// is not the page title already, and its words, each joined by " | " and only when not empty.
std::string pdf_embedding_text(const Asset& asset, const std::optional<media::PdfText>& document);

// Reads the title and words of the PDF at a path. Blocking. No result when it cannot be read.
using PdfTextReader = std::function<std::optional<media::PdfText>(const fs::path& pdf)>;
void set_pdf_text_reader(PdfTextReader reader);

// The installed reader's result for `pdf`, run on the blocking pool; no result without a reader.
Task<std::optional<media::PdfText>> read_stored_pdf_text(fs::path pdf);

}  // namespace tavrin
