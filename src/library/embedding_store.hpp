// EmbeddingStore: the embedding vectors of the library by asset id, the name of the model that
// made them, the ranking of stored vectors against a query, and the file embeddings.json.
//
// Layout: vectors of the store's row length live in one contiguous single-precision array, in
// chunks, each with its norm precomputed, so a search is one pass over memory; vectors of any
// other length (accepted, but never comparable with a query of the row length) are kept aside.
//
// Writes are coalesced: set() and remove() change memory at once and mark the store dirty; a
// background writer thread replaces embeddings.json with the latest state at most every
// flush_interval, and on destruction; its failures are logged at error level
// (target tavrin_desktop::embeddings). persist(), flush() and check_model() write at once. The file
// is always written whole to embeddings.tmp and renamed over embeddings.json, so it holds a state
// that existed, never a partial one. A change snapshot shares the vector chunks copy-on-write, so
// a write in progress never holds up set(), remove() or search().
//
// Thread-safety: the application state holds the store behind its `embeddings` reader-writer
// lock. search(), count(), ids(), model() and dimension() REQUIRE at least shared mode; set(),
// remove(), check_model() and adopt_model() REQUIRE exclusive mode. persist() and flush() may be
// called in either mode. The background writer synchronises with set()/remove() through the store's
// own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "library/embedding_file.hpp"

namespace tavrin {

struct SearchHit {
  std::string id;
  float score = 0;
};

// The single-precision value nearest to 0.3: hits scoring below it are dropped.
inline constexpr float kSearchThreshold = 0.3f;

class EmbeddingStore {
 public:
  struct Options {
    std::chrono::milliseconds flush_interval{250};
    // Leave the file unread until load() is called: at 100,000 vectors reading takes seconds,
    // which the program spends serving everything but search. Until then the store is empty
    // and writes nothing (an unread store written out would wipe the file).
    bool defer_load = false;
  };

  // Blocking (reads the file unless deferred). A missing, unreadable or invalid embeddings.json
  // gives an empty store, silently, and is left untouched until the next write replaces it.
  explicit EmbeddingStore(const fs::path& root);
  EmbeddingStore(const fs::path& root, Options options);
  // Writes a pending change, then stops the background writer.
  ~EmbeddingStore();
  EmbeddingStore(const EmbeddingStore&) = delete;
  EmbeddingStore& operator=(const EmbeddingStore&) = delete;

  fs::path path() const { return path_; }

  // Blocking. Reads the file of a store made with defer_load; does nothing once it was read.
  // Call it before anything else uses the store (the program holds the `embeddings` lock
  // exclusively meanwhile). Returns the number of vectors read.
  size_t load();
  bool loaded() const;

  // Stores `vector` under `id`, replacing any earlier one. The first non-empty vector after
  // creation or clearing sets dimension(). Vectors of another length are accepted as they are.
  // Never fails: the file is written later, and a write failure (logged) leaves the file at its
  // last good state until a later write succeeds.
  void set(const std::string& id, std::vector<float> vector);
  // Removes the id's vector if there is one; model and dimension stay. Schedules a write even
  // when nothing was removed.
  void remove(const std::string& id);

  // Blocking. Writes the whole current state now.
  Status persist();
  // Blocking. Writes now when a change is pending; otherwise does nothing.
  Status flush();

  // Hits scoring at least kSearchThreshold, by single-precision cosine similarity, best first,
  // at most `limit`. Vectors whose length differs from the query's score 0.
  std::vector<SearchHit> search(std::span<const float> query, size_t limit) const;

  size_t count() const;
  std::string model() const;
  uint64_t dimension() const;
  // The ids that have a vector, in no particular order.
  std::vector<std::string> ids() const;
  // The vector stored under `id`, if any.
  std::optional<std::vector<float>> get(const std::string& id) const;

  // File writes made so far and their total size in bytes (diagnostics and benchmarks).
  struct WriteStats {
    uint64_t writes = 0;
    uint64_t bytes = 0;
  };
  WriteStats write_stats() const;

  // Records `model` as the store's model. When another, non-empty model was recorded, logs
  // "Embedding model changed from '<old>' to '<new>', clearing embeddings" and removes every
  // vector first. Then persists (blocking) and returns the outcome. A store without a recorded
  // model keeps its vectors.
  Status check_model(const std::string& model);
  // check_model() without its write: the change is written like set()'s, by the background
  // writer (or the next flush()), so that the caller need not wait for a whole file to be
  // written — at 100,000 vectors that is a gigabyte of text.
  void adopt_model(const std::string& model);

 private:
  struct Chunk;
  struct Snapshot;

  // All REQUIRE mu_.
  void load_locked();
  void put_locked(const std::string& id, std::vector<float> vector);
  void erase_locked(const std::string& id);
  void clear_locked();
  float* row_for_write_locked(size_t row);
  Snapshot snapshot_locked() const;
  void mark_dirty_locked();

  Status write_snapshot(const Snapshot& snap);
  void writer_loop();

  fs::path path_;
  Options options_;

  // Store content. Mutated only under mu_ (and the caller's exclusive `embeddings` lock); read by
  // search() under the caller's shared lock, and by the writer under mu_.
  mutable std::mutex mu_;
  std::string model_;
  uint64_t dimension_ = 0;
  size_t row_len_ = 0;  // length of the vectors kept in chunks_; 0 until the first one
  size_t rows_ = 0;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<float> norms_;
  std::unordered_map<std::string, size_t> row_of_;           // id → row in chunks_
  std::unordered_map<std::string, std::vector<float>> odd_;  // vectors of another length

  // Background writer.
  mutable std::mutex write_mu_;  // serialises file writes, so a newer state is never overwritten
  WriteStats stats_;             // under write_mu_
  std::condition_variable cv_;
  bool dirty_ = false;
  bool stopping_ = false;
  // Set once the file was read: persist() and flush() write nothing before, and look without
  // taking mu_, which the reading holds throughout (a stop during the reading need not wait).
  std::atomic<bool> loaded_{false};
  std::thread writer_;
};

}  // namespace tavrin
