// HashIndex: the sole owner of the library's hashes.json, the side index of every asset's content
// hash (SHA-256 of its file) and perceptual hash (difference hash of its thumbnail picture), by
// which duplicates are found.
//
// The file holds nothing that cannot be computed again from the assets: a missing or unreadable
// hashes.json is simply started afresh (an unreadable one is logged and later overwritten), and
// the start-up backfill fills in whatever the catalog has and the index lacks. Entries of ids the
// catalog no longer has are harmless (every answer joins the index with the catalog) and are
// dropped by prune().
//
// Changes are made in memory and written in the background: a writer thread waits a moment for
// more changes, then writes the whole file through hashes.tmp and one rename (not flushed to the
// device: a change lost in a crash is computed again at the next start). flush() writes at once.
//
// File form (two-space indentation, ids in ascending order):
//   {"version": 1, "assets": {"<id>": {"contentHash": "<64 hex>", "perceptualHash": "<16 hex>" |
//   null}}}
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/view_set.hpp"
#include "library/catalog_store.hpp"

namespace tavrin {

struct AssetHashes {
  std::string content_hash;                 // 64 lower-case hex digits
  std::optional<uint64_t> perceptual_hash;  // none for assets without a thumbnail picture
  bool operator==(const AssetHashes&) const = default;
};

class HashIndex {
 public:
  // Blocking. Reads root/hashes.json; a missing or unreadable file gives an empty index.
  explicit HashIndex(const fs::path& root,
                     std::chrono::milliseconds write_delay = std::chrono::milliseconds(200));
  ~HashIndex();  // writes what is still unwritten
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;

  fs::path path() const;
  // Points the index at another library: pending changes of the old one are written first, then
  // the new root's file is read.
  void set_root(const fs::path& root);

  void put(const std::string& id, AssetHashes hashes);
  void remove(const std::string& id);
  // Drops every entry whose id `keep` lacks.
  void prune(const ViewSet& keep);
  std::optional<AssetHashes> get(const std::string& id) const;
  // The entries for `ids`, in their order (none where the index has no entry), under one lock.
  std::vector<std::optional<AssetHashes>> lookup(const std::vector<std::string_view>& ids) const;
  size_t size() const;
  // Counts every change; equal versions mean equal contents.
  uint64_t version() const;

  // Writes the file now when it differs from what was last written.
  Status flush();

  // An observer for CatalogStore::observe(): an asset removed from the catalog leaves the index.
  static CatalogObserver observer(std::weak_ptr<HashIndex> index);

  // The file text for a set of entries, and its reading (exposed for tests and benchmarks).
  static std::string file_text(const std::unordered_map<std::string, AssetHashes>& entries);
  static Result<std::unordered_map<std::string, AssetHashes>> parse(std::string_view text);

 private:
  void load_locked();
  void changed_locked();
  void writer_loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  fs::path path_;
  std::unordered_map<std::string, AssetHashes> entries_;
  uint64_t version_ = 0;
  uint64_t written_version_ = 0;
  std::chrono::milliseconds write_delay_;
  bool stop_ = false;
  std::mutex write_mu_;  // one file write at a time; taken before mu_
  std::thread writer_;
};

}  // namespace tavrin
