// HashBackfill: computes, in the background, the hashes of the catalog's assets that the hash
// index lacks (a library from before the index existed, a hashes.json that was lost or unreadable,
// changes lost in a crash), so that duplicates can be found among all of them.
//
// Each asset is one hashes-only media job on the media runner (the content hash of its stored
// file, the perceptual hash of its thumbnail), run on threads of the backfill's own, never on the
// runtime's pools: the API and the catalog answer as fast during a backfill as without one.
// Progress is reported as `duplicates-progress` events {"done": d, "total": n} (at the start, at
// most every `progress_every`, and at the end) and as log lines. An asset whose file cannot be read
// is counted as done and left without an entry; the next start tries it again.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ingest/media_runner.hpp"
#include "library/catalog_store.hpp"
#include "library/hash_index.hpp"
#include "state/state.hpp"

namespace tavrin {

class HashBackfill {
 public:
  struct Options {
    unsigned threads = 2;
    std::chrono::milliseconds progress_every{250};
    std::chrono::milliseconds log_every{10'000};
  };

  // Starts at once: hashes every asset of `view` that `index` has no entry for, whose files lie
  // in the library `root`.
  static std::shared_ptr<HashBackfill> start(std::shared_ptr<HashIndex> index,
                                             std::shared_ptr<const CatalogView> view, fs::path root,
                                             std::shared_ptr<MediaRunner> runner, EventSink events,
                                             Options options);
  // Stops after the jobs in flight; waits for nothing.
  void cancel();
  // Waits until every asset is done or the run was cancelled.
  void wait();
  ~HashBackfill();  // cancels and waits

  size_t total() const { return todo_.size(); }
  size_t done() const { return done_.load(); }
  size_t failed() const { return failed_.load(); }

 private:
  HashBackfill() = default;
  void work();
  void report(bool final);

  std::shared_ptr<HashIndex> index_;
  std::shared_ptr<MediaRunner> runner_;
  EventSink events_;
  Options options_;
  std::vector<MediaJob> todo_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<bool> cancelled_{false};
  std::chrono::steady_clock::time_point started_;
  std::mutex report_mu_;
  std::chrono::steady_clock::time_point last_event_;
  std::chrono::steady_clock::time_point last_log_;
  std::vector<std::thread> threads_;
  std::mutex join_mu_;
};

// Drops the index entries of ids `view` lacks. Blocking. Run it only while no file is being taken
// in (at start-up, before the watcher): a new asset's hashes go in just before its record.
void prune_hash_index(HashIndex& index, const CatalogView& view);

// The program's backfill over the library `root`, on a thread of its own (the caller never
// waits): reads the catalog, then starts a HashBackfill on the default media runner, replacing
// (cancelling) the previous one.
void restart_library_hash_backfill(std::shared_ptr<HashIndex> index,
                                   std::shared_ptr<CatalogStore> catalog, fs::path root,
                                   EventSink events);

}  // namespace tavrin
