#include "ai/rebuild.hpp"

#include "library/embedding_store.hpp"
#include "ai/embedding_text.hpp"
#include "ai/ollama_client.hpp"
#include "ai/request_gate.hpp"
#include "base/log.hpp"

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
  for (size_t i = 0; i < total; ++i) {
    const Asset& asset = catalog.assets[i];
    std::string text = asset_to_embedding_text(asset);
    Result<std::vector<float>> vector = fail(ErrorKind::Unavailable, "");
    {
      // Background embeddings share one queue, so a rebuild and a bulk import together do not
      // crowd the model server.
      auto wait = embedding_gate().acquire();
      RequestGate::Slot slot = co_await std::move(wait);
      auto op = generate_embedding(ollama_url, embedding_model, std::move(text));
      vector = co_await std::move(op);
    }
    if (!vector) {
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
