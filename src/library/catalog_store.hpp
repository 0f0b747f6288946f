// CatalogStore: the sole owner of the library's catalog.json.
//
// The store keeps the catalog in memory as an immutable CatalogView (the parsed records, and the
// file it read or wrote held open, with where each record's text lies in it) for as long as
// catalog.json is the file it last read or wrote. Before trusting its view, every read compares
// the file's identity (device, inode, size, modification time in nanoseconds) with the one it
// recorded; a file that another program replaced or rewrote is read and parsed again. The identity
// check relies on the file system's timestamps: a file rewritten in place to the same size within
// one timestamp tick is not noticed.
//
// Changes are group-committed. A change is queued in arrival order; the first queued change to
// obtain the store's fair write mutex applies every change queued so far to a copy of the view, in
// order, and writes the result once: the whole file through catalog.tmp (the texts of unchanged
// records written from a mapping of the file held open for the length of the write, the others
// made from their records), flushed to the device, and one rename. Each caller is answered only
// after a write that contains its change completed, with that write's error if it failed; the
// view then stays as it was, so memory never holds a change the disk does not have. Concurrent
// changes never lose one another.
//
// A catalog.json that exists but cannot be read or parsed is never overwritten: it is renamed
// aside to catalog.corrupt-<UTC time>.json (logged at error level) when the store is created or
// ensure_exists() runs, or, should it break while the program runs, by the first change (until
// then it reads as the default catalog); the library goes on with the default catalog.
//
// Every new view has a new version number (a counter starting at 1, never reused while the store
// lives). Observers registered with observe() learn of each completed write with the changes it
// carried, and of a catalog replaced as a whole (read anew after an outside change, a new library
// root, write_sync).
//
// Thread-safety: every operation may run concurrently from any task or thread. The application
// state holds the store behind a reader-writer lock; set_root() requires that lock held
// exclusively.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_lock.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "library/asset.hpp"
#include "library/catalog_text.hpp"

namespace tavrin {

// One asset of a view. `text` is its text in catalog.json (append_asset_text) for as long as no
// file of the store holds it; once one does (the file was read and found to hold exactly these
// texts, or the store wrote it), the view keeps where the text lies in that file instead, and the
// copy is dropped: a large catalog is then held once, parsed, rather than twice. Only the store
// reads or changes `text`, under its disk mutex.
struct CatalogEntry {
  Asset asset;
  mutable std::string text;

  explicit CatalogEntry(Asset a);  // with its text
  CatalogEntry(Asset a, std::string text);
};

// A catalog file the store read or wrote, held open so that the texts it holds can be copied
// into the next file, with its size and modification time when it was opened: a file changed in
// place since then is not copied from. Closes the file when destroyed.
struct CatalogFile {
  int fd = -1;
  off_t size = 0;
  int64_t mtime_ns = 0;

  CatalogFile(int fd, off_t size, int64_t mtime_ns) : fd(fd), size(size), mtime_ns(mtime_ns) {}
  CatalogFile(const CatalogFile&) = delete;
  CatalogFile& operator=(const CatalogFile&) = delete;
  ~CatalogFile();
};

// The catalog as one version of the store holds it. Immutable and shared: a holder keeps seeing
// the same records however the store changes afterwards.
struct CatalogView {
  uint64_t version = 0;         // the store's version number of this view
  uint32_t format_version = 1;  // the catalog's own `version` member
  std::vector<std::shared_ptr<const CatalogEntry>> entries;  // in catalog order
  // The file holding the texts of the entries whose own `text` is empty, and where each entry's
  // text lies in it (spans[i] for entries[i]); null when every entry holds its own text.
  std::shared_ptr<const CatalogFile> file;
  std::vector<TextSpan> spans;
  size_t text_bytes = 0;  // the size of the catalog file's text (0: not known)

  size_t size() const { return entries.size(); }
  const Asset& asset(size_t i) const { return entries[i]->asset; }
  // The first asset with this id; nullptr when there is none.
  const Asset* find(std::string_view id) const;
  Catalog to_catalog() const;
};

// One change carried by a completed write.
struct CatalogChange {
  enum class Kind { Added, Updated, Removed };
  Kind kind;
  // The record as written (Added, Updated) or as it was before its removal (Removed).
  std::shared_ptr<const Asset> asset;
};

// What an observer is told.
struct CatalogEvent {
  uint64_t version = 0;                     // the view this event leads to
  std::shared_ptr<const CatalogView> view;  // that view
  // True when the catalog was replaced as a whole (read anew because another program changed the
  // file, a new library root, write_sync): `changes` is then empty and a follower should take the
  // whole catalog again.
  bool replaced = false;
  std::vector<CatalogChange> changes;  // in the order they were applied
};

// Called after the event's write completed (or the new file was read), before the callers of the
// changes are answered, on whichever thread did the work; one call at a time, in version order.
// It must return quickly and must not block (hand the event to a queue or channel); of the
// store's members it may call only version() and view_if_current().
using CatalogObserver = std::function<void(const CatalogEvent&)>;

class CatalogStore {
 public:
  // Blocking. Sets an unreadable root/catalog.json aside, then creates the default catalog when
  // nothing is there (failures ignored). Never fails.
  explicit CatalogStore(const fs::path& root);
  ~CatalogStore();

  fs::path path() const;
  // Points the store at another library root. REQUIRES: no other store operation in flight (the
  // caller holds the application state's catalog lock exclusively).
  void set_root(const fs::path& root);

  // Sets an unreadable file at path() aside, then writes the default catalog when nothing is
  // there; a readable catalog is left alone. Fails when an unreadable file cannot be moved.
  Task<Status> ensure_exists();

  // The catalog as the file holds it; the default catalog when missing or unreadable. The view
  // is current as of the call: the file's identity is checked and the file read again when it
  // changed. Never waits for a write in progress (except for the moment between its rename and
  // the new view's publication).
  Task<std::shared_ptr<const CatalogView>> view() const;
  // The view when the file is still the one the store last read or wrote (a stat, no read);
  // nullptr when it must be read first (use view()). Cheap enough for an io thread.
  std::shared_ptr<const CatalogView> view_if_current() const;
  // A copy of the records of view().
  Task<Catalog> read() const;
  // The version of the newest view the store has made (0 before the first).
  uint64_t version() const;

  // Appends `asset`. `queued`, when given, is called once the change has its place in the queue,
  // before the call waits for the write: a change queued after that moment is applied after this
  // one, so a caller may start on its next change without waiting for this one's write.
  Task<Status> add_asset(Asset asset, std::function<void()> queued = {});
  // Applies `change` to the first asset with `id`, writes the catalog (even when nothing
  // changed) and returns the asset as changed. Fails with NotFound "Asset not found: <id>"
  // without writing when there is none, and with Io when the catalog cannot be written (or an
  // unreadable one cannot be set aside); the file is then unchanged.
  Task<Result<Asset>> update_asset(std::string id, std::function<void(Asset&)> change);
  // Removes the first asset with `id`, writes the catalog and returns the removed asset. Fails
  // like update_asset. `before_write`, when given, is called with the asset once it is found,
  // before the write that carries the removal (on a blocking thread, while the store holds its
  // file); its failure is returned and this removal is left out of the write.
  Task<Result<Asset>> remove_asset(std::string id,
                                   std::function<Status(const Asset&)> before_write = {});

  // Registers an observer; the number returned unregisters it.
  uint64_t observe(CatalogObserver observer);
  void unobserve(uint64_t id);
  // The number of catalog files written by changes so far, and the number of changes queued and
  // not yet taken up by a write (for tests and benchmarks).
  uint64_t writes() const;
  size_t pending() const;
  // Where this store last renamed an unreadable catalog aside (at creation, ensure_exists() or a
  // change); nullopt when it never did. Start-up recovery leaves the library alone after one.
  std::optional<fs::path> set_aside_file() const;

  // Blocking forms (benchmarks, tests and start-up). write_sync replaces the whole catalog.
  Catalog read_sync() const;
  std::shared_ptr<const CatalogView> view_sync() const;
  Status write_sync(const Catalog& catalog);

 private:
  struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Batch;
  struct Ticket;

  static FileId stat_id(const fs::path& p);
  // The current view, read again when the file changed. REQUIRES: disk_mu_ held.
  std::shared_ptr<const CatalogView> load_locked() const;
  // Publishes `view` (its version is set here) as the view of the file `id` and tells the
  // observers.
  std::shared_ptr<const CatalogView> publish(CatalogView view, const FileId& id, bool unreadable,
                                             CatalogEvent event) const;
  // Writes `next`'s text through catalog.tmp and a rename; the identity of the new file. The
  // texts `next`'s entries do not hold are copied from `base`'s file. On success `next` holds the
  // new file and its spans, and its entries' own texts are dropped. When `replaced_fd` is given,
  // an open descriptor of the file it replaced (-1 when there was none) goes there for the caller
  // to close. REQUIRES: disk_mu_ held.
  Result<FileId> write_file_locked(const fs::path& p, const CatalogView* base, CatalogView& next,
                                   int* replaced_fd = nullptr) const;
  // Applies and writes one batch of queued changes (blocking).
  void commit(Batch& batch);
  // Renames the unreadable file at `p` aside and forgets it. REQUIRES: disk_mu_ held.
  Status set_aside_unreadable_locked(const fs::path& p);
  // Static: the store travels as an explicit parameter of the coroutine.
  static Task<void> enqueue_and_wait(CatalogStore* self, Ticket& ticket);
  std::shared_ptr<Batch> join(Ticket& ticket);
  bool take(const std::shared_ptr<Batch>& batch);
  void finish(Batch& batch);

  mutable std::mutex mu_;  // guards the fields below
  fs::path path_;
  mutable std::shared_ptr<const CatalogView> view_;  // null: not read yet
  mutable FileId file_;                              // the file view_ was read from or written to
  mutable bool unreadable_ = false;                  // file_ exists but holds no valid catalog
  std::optional<fs::path> set_aside_;                // the last unreadable file moved aside
  mutable uint64_t version_ = 0;
  uint64_t writes_ = 0;
  std::shared_ptr<Batch> open_;  // the batch new changes join

  // Held while the file is read into a new view or written (blocking threads only).
  mutable std::mutex disk_mu_;
  // Serialises publication and the observers' calls.
  mutable std::mutex observers_mu_;
  std::map<uint64_t, CatalogObserver> observers_;
  uint64_t next_observer_ = 1;

  AsyncMutex write_lock_;
};

}  // namespace tavrin
