#include "app/embeddings_loader.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "base/free_memory.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::embeddings");
  return l;
}

Task<void> load_embeddings(std::shared_ptr<AppState> state,
                           Locked<std::shared_ptr<EmbeddingStore>> held, std::string model,
                           std::vector<std::string> deleted_ids) {
  std::shared_ptr<EmbeddingStore> store = *held;
  const auto started = std::chrono::steady_clock::now();
  auto read = [store, model = std::move(model), ids = std::move(deleted_ids)] {
    const size_t n = store->load();
    // Vectors of another model cannot be compared with new ones: cleared before anything can
    // search or add. The file follows in the background (the store's writer, or the last write
    // when the program stops): searches need not wait for a whole file to be written.
    if (!model.empty()) store->adopt_model(model);
    for (const std::string& id : ids) store->remove(id);
    // The reading's working memory goes back to the system rather than idling in the heap.
    release_free_memory();
    return n;
  };
  auto op = blocking(std::move(read));
  const size_t n = co_await std::move(op);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state->embeddings_loading.store(false);
  logger().info("Search index ready: {} vectors read in {:.1f} s", n, seconds);
  // `held` goes here: the waiting searches and writers go on in their order of arrival.
}

}  // namespace

std::function<void()> begin_embeddings_load(const std::shared_ptr<AppState>& state,
                                            std::string embedding_model,
                                            std::vector<std::string> deleted_ids) {
  std::optional<Locked<std::shared_ptr<EmbeddingStore>>> held = state->embeddings.try_write();
  if (!held) return {};
  state->embeddings_loading.store(true);
  // What the reading needs until it starts; taken by the first call only.
  struct Pending {
    std::mutex mu;
    std::optional<Locked<std::shared_ptr<EmbeddingStore>>> held;
    std::string model;
    std::vector<std::string> deleted_ids;
  };
  auto pending = std::make_shared<Pending>();
  pending->held = std::move(held);
  pending->model = std::move(embedding_model);
  pending->deleted_ids = std::move(deleted_ids);
  return [state, pending] {
    std::unique_lock lk(pending->mu);
    if (!pending->held) return;
    auto lock = std::move(*pending->held);
    pending->held.reset();
    lk.unlock();
    spawn(load_embeddings(state, std::move(lock), std::move(pending->model),
                          std::move(pending->deleted_ids)),
          "embeddings load");
  };
}

}  // namespace tavrin
