/*
 * Moves the stores, configuration and event sink into the shared state, and turns the processing
 * status into JSON.
 */
#include "state/state.hpp"

namespace tavrin {

json::value ProcessingStatus::to_value() const {
  json::object o;
  o["processing"] = processing;
  o["queueSize"] = queue_size;
  return o;
}

AppState::AppState(TavrinConfig cfg, std::shared_ptr<CatalogStore> catalog_store,
                   std::shared_ptr<EmbeddingStore> embedding_store, EventSink sink)
    : catalog(std::move(catalog_store)),
      embeddings(std::move(embedding_store)),
      config(std::move(cfg)),
      watcher(),
      events(std::move(sink)) {}

void AppState::emit(const std::string& event, const json::value& payload) const {
  // Calling an empty std::function throws, so without a sink the event is dropped.
  if (events) events(event, payload);
}

}  // namespace tavrin
