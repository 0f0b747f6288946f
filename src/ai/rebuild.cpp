#include "ai/rebuild.hpp"

#include "ai/document_text.hpp"
#include "ai/embedding_text.hpp"
#include "ai/queued_embedding.hpp"
#include "base/log.hpp"
#include "base/plain_name.hpp"
#include "library/embedding_store.hpp"
#include "library/layout.hpp"

namespace tavrin {

namespace {
spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop");
  return l;
}

// What an asset's vector is made of. A document's words are not in its record, so they are read
// from the stored file again, as when it was described; without them a rebuild would leave every
// PDF findable by its name alone.
Task<std::string> embedding_text_of(const Asset& asset, const fs::path& root) {
  if (asset.type != AssetType::Pdf || root.empty() || !is_plain_file_name(asset.file_name))
    co_return asset_to_embedding_text(asset);
  auto read = read_stored_pdf_text(LibraryLayout{root}.asset_file(asset.file_name));
  std::optional<media::PdfText> document = co_await std::move(read);
  co_return pdf_embedding_text(asset, document);
}

}  // namespace

Task<void> do_rebuild_embeddings(std::shared_ptr<AppState> state, std::string ollama_url,
                                 std::string embedding_model) {
  fs::path root;
  {
    auto lock = state->config.read();
    auto config = co_await std::move(lock);
    root = config->root_path;
  }
  Catalog catalog;
  {
    auto lock = state->catalog.read();
    auto store = co_await std::move(lock);
    auto read = (*store)->read();
    catalog = co_await std::move(read);
  }
  const size_t total = catalog.assets.size();
  std::shared_ptr<EmbeddingStore> store;
  size_t failed = 0;
  for (size_t i = 0; i < total; ++i) {
    const Asset& asset = catalog.assets[i];
    auto text = embedding_text_of(asset, root);
    std::string embedding_text = co_await std::move(text);
    auto op = queued_embedding(ollama_url, embedding_model, std::move(embedding_text));
    Result<std::vector<float>> vector = co_await std::move(op);
    if (!vector) {
      ++failed;
      logger().warn("Embedding rebuild failed for {}: {}", asset.id, vector.error().message);
    } else {
      auto lock = state->embeddings.write();
      auto embeddings = co_await std::move(lock);
      store = *embeddings;
      if (store) store->set(asset.id, std::move(*vector));
    }
    json::object progress;
    progress["current"] = i + 1;
    progress["total"] = total;
    progress["failed"] = failed;
    state->emit("embedding-progress", progress);
  }
  // The store writes changes in the background; the end of a rebuild writes at once.
  if (store) {
    auto write = blocking([store] { return store->persist(); });
    (void)co_await std::move(write);
  }
  logger().info("Embedding rebuild complete: {} assets processed", total);
  state->emit("embedding-rebuild-complete", nullptr);
}

}  // namespace tavrin
