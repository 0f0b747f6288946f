// AppState: the one shared state of the running program, handed by shared pointer to desktop
// commands, HTTP handlers, the inbox watcher and processor, background AI tasks and the reporter.
//
// Locks are fair and async; a task that needs several takes them in the order config, catalog,
// watcher. embeddings is never requested while the same task holds catalog, except by asset
// deletion (catalog before embeddings). No lock is held during a model-server request.
//
// Thread-safety: fields are safe to use from any thread through their locks; processing_count is
// atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async_lock.hpp"
#include "base/json.hpp"
#include "library/catalog_store.hpp"
#include "library/embedding_store.hpp"
#include "library/hash_index.hpp"
#include "state/config.hpp"
#include "state/inbox_file.hpp"
#include "state/trash.hpp"

namespace tavrin {

// Publishes a named event to whoever shows the program (the desktop shell's pages and
// listeners). Called from any thread.
using EventSink = std::function<void(const std::string& event, const json::value& payload)>;

// A running watch of the library's inbox, owned by the state's watcher slot; dropping the last
// reference stops the watch. The ingestion layer provides the one implementation.
class InboxWatch {
 public:
  virtual ~InboxWatch() = default;
  // What sits in the watched inbox now and what becomes of each file, names sorted; hidden
  // files (uploads in progress) and sidecars are left out. Blocking: lists the folder.
  virtual std::vector<InboxFile> list_inbox() const { return {}; }
  // A number that changes whenever what list_inbox() answers may have changed.
  virtual uint64_t inbox_generation() const { return 0; }
};

struct ProcessingStatus {
  bool processing = false;
  uint32_t queue_size = 0;

  static ProcessingStatus for_count(uint32_t n) { return {n != 0, n}; }
  json::value to_value() const;  // {"processing": …, "queueSize": …} in this order
};

struct AppState {
  AppState(TavrinConfig config, std::shared_ptr<CatalogStore> catalog_store,
           std::shared_ptr<EmbeddingStore> embedding_store, EventSink events = {});

  AsyncRw<std::shared_ptr<CatalogStore>> catalog;
  AsyncRw<std::shared_ptr<EmbeddingStore>> embeddings;
  AsyncRw<TavrinConfig> config;
  AsyncLocked<std::shared_ptr<InboxWatch>> watcher;  // empty until the watcher has started
  std::atomic<uint32_t> processing_count{0};
  // True while a run describes the library's assets again (one at a time).
  std::atomic<bool> describing{false};
  // Assets whose description has been asked of the model server and not yet stored or given up.
  std::atomic<uint32_t> describing_count{0};
  // True while the embeddings are still being read at start-up: whoever needs them waits for the
  // `embeddings` lock, which the reading holds; the search status tells it without waiting.
  std::atomic<bool> embeddings_loading{false};
  // The content and perceptual hashes of the assets, by which duplicates are found; internally
  // synchronised, no lock of its own. Null when the program keeps none (some tests).
  std::shared_ptr<HashIndex> hashes;
  // Where events go (the "application handle"). May be empty in tests.
  EventSink events;
  // Where deleted assets' files go; null: they are deleted for good. Set by the assembly before
  // any task can delete, and not changed afterwards.
  std::shared_ptr<Trash> trash;

  ProcessingStatus status() const { return ProcessingStatus::for_count(processing_count.load()); }
  // Publishes an event through the sink, when there is one.
  void emit(const std::string& event, const json::value& payload) const;
};

}  // namespace tavrin
