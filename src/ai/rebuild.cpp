#include "ai/rebuild.hpp"

#include "ai/embedding_text.hpp"
#include "ai/queued_embedding.hpp"
#include "base/log.hpp"
#include "library/embedding_store.hpp"

namespace tavrin {

namespace {
spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop");
  return l;
}
}  // namespace

Task<void> do_rebuild_embeddings(std::shared_ptr<AppState> state, std::string ollama_url,
                                 std::string embedding_model) {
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
    auto op = queued_embedding(ollama_url, embedding_model, asset_to_embedding_text(asset));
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
