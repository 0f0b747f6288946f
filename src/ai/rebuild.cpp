#include "ai/rebuild.hpp"

namespace tavrin {

Task<void> do_rebuild_embeddings(std::shared_ptr<AppState> state, std::string ollama_url,
                                 std::string embedding_model) {
  state->emit("embedding-rebuild-complete", nullptr);
  co_return;
}

}  // namespace tavrin
