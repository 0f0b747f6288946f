// CatalogStore: the sole owner of the library's catalog.json.
//
// There is no cache: every operation reads the file anew and every change rewrites it whole
// through catalog.tmp, flushed to the device, and one rename, so readers never see a half-written
// catalog. Changes are read-modify-write sequences serialised by the store's own fair mutex, so
// concurrent changes never lose one another. A catalog.json that exists but cannot be read or
// parsed is never overwritten: it is renamed aside to catalog.corrupt-<UTC time>.json (logged at
// error level) when the store is created or ensure_exists() runs, or, should it break while the
// program runs, by the first change; the library goes on with the default catalog.
//
// Thread-safety: every operation may run concurrently from any task. The application state holds
// the store behind a reader-writer lock; set_root() requires that lock held exclusively.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_lock.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "library/asset.hpp"

namespace tavrin {

class CatalogStore {
 public:
  // Blocking. Sets an unreadable root/catalog.json aside, then creates the default catalog when
  // nothing is there (failures ignored). Never fails.
  explicit CatalogStore(const fs::path& root);

  fs::path path() const;
  // Points the store at another library root. REQUIRES: no other store operation in flight (the
  // caller holds the application state's catalog lock exclusively).
  void set_root(const fs::path& root);

  // Sets an unreadable file at path() aside, then writes the default catalog when nothing is
  // there; a readable catalog is left alone. Fails when an unreadable file cannot be moved.
  Task<Status> ensure_exists();
  // The catalog as the file holds it; the default catalog when missing or unreadable.
  Task<Catalog> read() const;
  // The file's bytes, which read() would parse; nullopt when it cannot be read. Lets a reader
  // that keeps something derived from the catalog tell whether the file changed.
  Task<std::optional<std::string>> read_text() const;
  // True when the file's bytes are exactly `known` (false when they differ or cannot be read).
  Task<bool> text_equals(std::shared_ptr<const std::string> known) const;
  Task<Status> add_asset(Asset asset);
  // Applies `change` to the first asset with `id`, writes the catalog (even when nothing
  // changed) and returns the asset as changed. Fails with NotFound "Asset not found: <id>"
  // without writing when there is none, and with Io when the catalog cannot be written (or an
  // unreadable one cannot be set aside); the file is then unchanged.
  Task<Result<Asset>> update_asset(std::string id, std::function<void(Asset&)> change);
  // Removes the first asset with `id`, writes the catalog and returns the removed asset. Fails
  // like update_asset.
  Task<Result<Asset>> remove_asset(std::string id);

  // Blocking forms used by the asynchronous ones (and by benchmarks and start-up).
  Catalog read_sync() const;
  Status write_sync(const Catalog& catalog) const;

 private:
  // Reads for a change: a file that exists but is not a valid catalog is set aside first.
  Result<Catalog> read_for_change_sync() const;

  mutable std::mutex path_mu_;
  fs::path path_;
  AsyncMutex write_lock_;
};

}  // namespace tavrin
