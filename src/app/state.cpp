/*
 * Builds the shared state from its configuration, stores and shell, turns the processing status
 * into JSON and passes events on to the shell.
 */
#include "app/state.hpp"

#include "shell/shell.hpp"

namespace tavrin {

json::value ProcessingStatus::to_value() const {
  json::object o;
  o["processing"] = processing;
  o["queueSize"] = queue_size;
  return o;
}

AppState::AppState(TavrinConfig cfg, std::shared_ptr<CatalogStore> catalog_store,
                   std::shared_ptr<EmbeddingStore> embedding_store, std::shared_ptr<Shell> sh)
    : catalog(std::move(catalog_store)),
      embeddings(std::move(embedding_store)),
      config(std::move(cfg)),
      watcher(),
      shell(std::move(sh)) {}

void AppState::emit(const std::string& event, const json::value& payload) const {
  // Without a shell the event is dropped and the caller is not told.
  if (shell) shell->emit(event, payload);
}

}  // namespace tavrin
