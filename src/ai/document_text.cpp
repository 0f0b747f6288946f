/*
 * Combines a PDF's name or record with its title and words, and gets those words through a reader
 * installed at run time. The installed reader is shared by the whole process behind a mutex, which
 * is held only to swap or copy the pointer, never while a document is read.
 */
#include "ai/document_text.hpp"

#include <memory>
#include <mutex>

#include "ai/embedding_text.hpp"

namespace tavrin {

namespace {

std::mutex reader_mu;
std::shared_ptr<const PdfTextReader> installed_reader;

// The caller's copy keeps a reader alive during its work even if another is installed meanwhile.
std::shared_ptr<const PdfTextReader> current_reader() {
  std::lock_guard lk(reader_mu);
  return installed_reader;
}

}  // namespace

std::string pdf_analysis_text(std::string_view original_name,
                              const std::optional<media::PdfText>& document) {
  std::string out = "PDF document: ";
  out += original_name;
  if (document && !document->title.empty()) {
    out += "\nTitle: ";
    out += document->title;
  }
  if (document && !document->text.empty()) {
    out += "\n";
    out += document->text;
  }
  return out;
}

std::string pdf_embedding_text(const Asset& asset, const std::optional<media::PdfText>& document) {
  std::string out = asset_to_embedding_text(asset);
  if (!document) return out;
  if (!document->title.empty() && document->title != asset.page_title) {
    out += " | ";
    out += document->title;
  }
  if (!document->text.empty()) {
    out += " | ";
    out += document->text;
  }
  return out;
}

void set_pdf_text_reader(PdfTextReader reader) {
  // An empty function is stored as a null pointer, so installing one removes the reader.
  auto shared = reader ? std::make_shared<const PdfTextReader>(std::move(reader)) : nullptr;
  std::lock_guard lk(reader_mu);
  installed_reader = std::move(shared);
}

Task<std::optional<media::PdfText>> read_stored_pdf_text(fs::path pdf) {
  std::shared_ptr<const PdfTextReader> reader = current_reader();
  if (!reader) co_return std::nullopt;
  // Captures copies of the reader and path for the other thread.
  auto work = blocking([reader, pdf] { return (*reader)(pdf); });
  std::optional<media::PdfText> text = co_await std::move(work);
  co_return text;
}

}  // namespace tavrin
