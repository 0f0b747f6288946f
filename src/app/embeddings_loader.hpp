// Reading the library's embeddings after start-up. At 100,000 assets embeddings.json is hundreds
// of megabytes and takes seconds to read; the health check, the catalog, edits and new files need
// none of it, so the program starts serving at once and reads the vectors in the background.
//
// The reading holds the `embeddings` lock exclusively from before anything else runs until the
// vectors are in memory: search, similar assets, new vectors, rebuilds and deletions' vector
// removals simply wait for it, in order, without blocking a thread. The search status tells
// "loading" meanwhile without waiting (AppState::embeddings_loading).
//
// Thread-safety: begin_embeddings_load() is called once, at start-up, before any task that could
// take the `embeddings` lock has been started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/state.hpp"

namespace tavrin {

// Takes the `embeddings` lock (it must be free) and returns the function that starts the task
// that reads the store made with EmbeddingStore::Options::defer_load, then checks it against
// `embedding_model` (when one is configured: vectors of another model are cleared, and the model
// is recorded), removes the vectors of `deleted_ids` (deletions that start-up recovery completed)
// and releases the lock. Those changes reach the file through the store's background writer.
// The lock is held from this call on, so whatever wants the vectors before they are read waits
// for them. Start-up calls the function once the server serves: mapping a gigabyte of vectors
// holds up every thread that maps memory meanwhile, and the server's threads begin by mapping
// their stacks (at 100,000 assets the first answer came 40 ms later). The function may be called
// from any thread; calls after the first do nothing. Returns an empty function, doing nothing,
// when the lock was not free.
std::function<void()> begin_embeddings_load(const std::shared_ptr<AppState>& state,
                                            std::string embedding_model,
                                            std::vector<std::string> deleted_ids);

}  // namespace tavrin
