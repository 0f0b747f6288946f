#include "library/catalog_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/set_aside.hpp"
#include "base/write_all.hpp"
#include "library/catalog_text.hpp"
#include "library/catalog_text_reader.hpp"
#include "library/layout.hpp"

namespace tavrin {
namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::catalog");
  return l;
}

std::unexpected<Error> asset_not_found(const std::string& id) {
  return fail(ErrorKind::NotFound, "Asset not found: " + id);
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A whole open file, read from its start; nullopt when reading fails.
std::optional<std::string> read_all(int fd, off_t size_hint) {
  std::string out;
  if (size_hint > 0) out.resize(static_cast<size_t>(size_hint));
  size_t at = 0;
  for (;;) {
    if (at == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

// How many runs a catalog file of `size` bytes is read in (read_exact_catalog_runs): one for a
// small file, whose reading would gain less than starting a thread costs, else one a core, up to
// eight, and no run under 4 MiB. At 100,000 assets one run took 95 ms here, and 250-480 ms in
// one start of three; four runs took 60-90 ms and eight about 58, with no slow starts.
unsigned exact_read_runs(off_t size) {
  constexpr off_t kRunBytes = off_t{4} << 20;
  if (size < 2 * kRunBytes) return 1;
  const off_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<off_t>({cores, 8, size / kRunBytes}));
}

std::vector<std::shared_ptr<const CatalogEntry>> entries_of(Catalog catalog) {
  std::vector<std::shared_ptr<const CatalogEntry>> out;
  out.reserve(catalog.assets.size());
  for (auto& a : catalog.assets) out.push_back(std::make_shared<const CatalogEntry>(std::move(a)));
  return out;
}

}  // namespace

CatalogEntry::CatalogEntry(Asset a) : asset(std::move(a)), text(asset_text(asset)) {}
CatalogEntry::CatalogEntry(Asset a, std::string text)
    : asset(std::move(a)), text(std::move(text)) {}

CatalogFile::~CatalogFile() {
  if (fd >= 0) ::close(fd);
}

const Asset* CatalogView::find(std::string_view id) const {
  for (const auto& e : entries)
    if (e->asset.id == id) return &e->asset;
  return nullptr;
}

Catalog CatalogView::to_catalog() const {
  Catalog c;
  c.version = format_version;
  c.assets.reserve(entries.size());
  for (const auto& e : entries) c.assets.push_back(e->asset);
  return c;
}

// One caller's change, kept on the caller's coroutine frame until its batch is written.
struct CatalogStore::Ticket {
  // Applies the change to the working list; records what it did in `event`. Returns true when
  // the catalog must be written for it (false: the change failed on its own, e.g. not found).
  std::function<bool(std::vector<std::shared_ptr<const CatalogEntry>>&, CatalogEvent&)> apply;
  // Called once the change has its place in the queue (optional).
  std::function<void()> queued;
  bool needs_write = false;
  std::optional<Error> write_error;  // the error of the write that carried it
};

struct CatalogStore::Batch {
  std::vector<Ticket*> tickets;  // in arrival order
  bool done = false;
  int retired_fd = -1;  // the replaced file's descriptor, closed once the callers are answered
  std::shared_ptr<const CatalogView> retired;  // the view replaced, released likewise
};

namespace {

// Closing the last descriptor of a replaced catalog frees its blocks, which takes as long as a
// good part of the write itself for a large file (30 ms for 90 MB here): done on the blocking
// pool, after the callers have their answer.
// The replaced view holds the file it was read from or written to open, so it goes the same way.
void close_in_background(int fd, std::shared_ptr<const CatalogView> view) {
  if (fd < 0 && !view) return;
  asio::post(Runtime::current().blocking_pool(), [fd, view = std::move(view)]() mutable {
    if (fd >= 0) ::close(fd);
    view.reset();
  });
}

}  // namespace

CatalogStore::CatalogStore(const fs::path& root)
    : path_(LibraryLayout(root).catalog()), open_(std::make_shared<Batch>()) {
  // A catalog that cannot be read is set aside now, with its reason logged, rather than served
  // as an empty catalog until the first change moves it.
  {
    std::lock_guard disk(disk_mu_);
    (void)load_locked();
    if (unreadable_) (void)set_aside_unreadable_locked(path_);
  }
  if (!path_exists(path_)) (void)atomic_write(path_, serialize_catalog(Catalog{}));
}

CatalogStore::~CatalogStore() = default;

fs::path CatalogStore::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

void CatalogStore::set_root(const fs::path& root) {
  std::lock_guard disk(disk_mu_);
  std::lock_guard lk(mu_);
  path_ = LibraryLayout(root).catalog();
  view_.reset();  // the next read takes the new root's file
  file_ = {};
  unreadable_ = false;
}

CatalogStore::FileId CatalogStore::stat_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
}

uint64_t CatalogStore::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

uint64_t CatalogStore::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::optional<fs::path> CatalogStore::set_aside_file() const {
  std::lock_guard lk(mu_);
  return set_aside_;
}

size_t CatalogStore::pending() const {
  std::lock_guard lk(mu_);
  return open_->tickets.size();
}

uint64_t CatalogStore::observe(CatalogObserver observer) {
  std::lock_guard lk(observers_mu_);
  uint64_t id = next_observer_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void CatalogStore::unobserve(uint64_t id) {
  std::lock_guard lk(observers_mu_);
  observers_.erase(id);
}

std::shared_ptr<const CatalogView> CatalogStore::publish(CatalogView next, const FileId& id,
                                                         bool unreadable,
                                                         CatalogEvent event) const {
  std::lock_guard obs(observers_mu_);
  auto view = std::make_shared<CatalogView>(std::move(next));
  {
    std::lock_guard lk(mu_);
    view->version = ++version_;
    view_ = view;
    file_ = id;
    unreadable_ = unreadable;
  }
  event.version = view->version;
  event.view = view;
  for (const auto& [n, observer] : observers_) observer(event);
  return view;
}

std::shared_ptr<const CatalogView> CatalogStore::view_if_current() const {
  fs::path p;
  std::shared_ptr<const CatalogView> view;
  FileId known;
  {
    std::lock_guard lk(mu_);
    if (!view_) return nullptr;
    p = path_;
    view = view_;
    known = file_;
  }
  if (stat_id(p) != known) return nullptr;
  return view;
}

std::shared_ptr<const CatalogView> CatalogStore::load_locked() const {
  fs::path p;
  {
    std::lock_guard lk(mu_);
    p = path_;
    if (view_ && stat_id(p) == file_) return view_;
  }
  // Read the file anew. Its identity is taken from the open file, so a replacement that lands
  // while it is read is noticed by the next check.
  FileId id;
  CatalogView next;
  bool unreadable = false;
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) {
    id = {true, st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
    // Each record goes straight into its entry as it is parsed. A file in the form this store
    // writes lends its bytes to the next write; any other (written by hand, by an older program)
    // is written anew from the records.
    bool parsed = false;
    std::optional<std::vector<TextSpan>> spans;
    next.entries.reserve(static_cast<size_t>(st.st_size / 600));
    // An entry without its own text: the file holds it (or it is made below).
    auto entry = [](Asset&& a) {
      return std::make_shared<const CatalogEntry>(std::move(a), std::string());
    };
    auto add = [&](Asset&& a) { next.entries.push_back(entry(std::move(a))); };
    // The store's own form is read by the quick exact reader, through small windows: the text
    // is never held whole (at 100,000 assets it is 90 MB, and fresh memory for it costs more
    // than reading it). A large file is read in runs on several cores, each run's entries made
    // on its own thread. Anything else is read whole by the general parser.
    const unsigned runs = exact_read_runs(st.st_size);
    std::vector<std::vector<std::shared_ptr<const CatalogEntry>>> run_entries(runs);
    for (auto& r : run_entries) r.reserve(static_cast<size_t>(st.st_size / 600 / runs));
    TextAt from_file = [fd = f.fd](uint64_t at, char* to, size_t room) -> ssize_t {
      for (;;) {
        ssize_t n = ::pread(fd, to, room, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    };
    // The window need not be larger than the file (it grows should the file have grown).
    auto exact = read_exact_catalog_runs(
        from_file, static_cast<uint64_t>(st.st_size), runs,
        [&](unsigned run, Asset&& a) { run_entries[run].push_back(entry(std::move(a))); },
        std::min<size_t>(size_t{1} << 20, static_cast<size_t>(st.st_size) + 1));
    if (exact)
      for (auto& r : run_entries)
        next.entries.insert(next.entries.end(), std::make_move_iterator(r.begin()),
                            std::make_move_iterator(r.end()));
    run_entries.clear();
    if (exact && exact->bytes == static_cast<uint64_t>(st.st_size)) {  // unchanged while read
      parsed = true;
      next.format_version = exact->version;
      next.text_bytes = exact->bytes;
      spans = std::move(exact->spans);
    } else if (auto text = read_all(f.fd, st.st_size)) {
      next.entries.clear();
      CatalogTextCheck check(*text);
      auto version = parse_catalog_each(*text, [&](Asset&& a) {
        add(std::move(a));
        check.add(next.entries.back()->asset);
      });
      if (version) {
        parsed = true;
        next.format_version = *version;
        next.text_bytes = text->size();
        spans = check.finish(*version);
      }
    }
    next.entries.shrink_to_fit();
    unreadable = !parsed;
    if (!parsed) {
      next = CatalogView{};
    } else if (spans) {
      next.file =
          std::make_shared<const CatalogFile>(std::exchange(f.fd, -1), id.size, id.mtime_ns);
      next.spans = std::move(*spans);
    } else {
      for (const auto& e : next.entries) e->text = asset_text(e->asset);
    }
  } else if (path_exists(p)) {
    id = stat_id(p);
    unreadable = true;
  }
  CatalogEvent event;
  event.replaced = true;
  return publish(std::move(next), id, unreadable, std::move(event));
}

std::shared_ptr<const CatalogView> CatalogStore::view_sync() const {
  if (auto v = view_if_current()) return v;
  std::lock_guard disk(disk_mu_);
  return load_locked();
}

Catalog CatalogStore::read_sync() const { return view_sync()->to_catalog(); }

Task<std::shared_ptr<const CatalogView>> CatalogStore::view() const {
  if (auto v = view_if_current()) co_return v;
  auto work = [this] {
    std::lock_guard disk(disk_mu_);
    return load_locked();
  };
  auto op = blocking(std::move(work));
  std::shared_ptr<const CatalogView> v = co_await std::move(op);
  co_return v;
}

Task<Catalog> CatalogStore::read() const {
  auto op = view();
  std::shared_ptr<const CatalogView> v = co_await std::move(op);
  auto copy = [v] { return v->to_catalog(); };
  auto copy_op = blocking(std::move(copy));
  Catalog c = co_await std::move(copy_op);
  co_return c;
}

namespace {

// Copies `size` bytes at `at` of `in` to the current position of `out`, in the kernel where the
// file system allows it. False (errno set) when it fails.
bool copy_range(int in, uint64_t at, int out, uint64_t size) {
  auto from = static_cast<off64_t>(at);
  bool kernel = true;
  std::string buffer;
  while (size > 0) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, &from, out, nullptr, size, 0);
      if (n > 0) {
        size -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
      if (n == 0) {  // the source is shorter than it was: never pad with nothing
        errno = EIO;
        return false;
      }
      kernel = false;  // not supported here: copy through memory
      buffer.resize(1 << 20);
    }
    ssize_t n = ::pread(in, buffer.data(), std::min<uint64_t>(size, buffer.size()), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    if (!write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
    from += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// A read-only mapping of a whole catalog file, for the length of one write; data() is null when
// there is no file or it cannot be mapped.
class SourceMapping {
 public:
  explicit SourceMapping(const CatalogFile* file) {
    if (!file || file->size <= 0) return;
    void* p = ::mmap(nullptr, static_cast<size_t>(file->size), PROT_READ, MAP_SHARED | MAP_POPULATE,
                     file->fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
    size_ = static_cast<size_t>(file->size);
  }
  ~SourceMapping() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  SourceMapping(const SourceMapping&) = delete;
  SourceMapping& operator=(const SourceMapping&) = delete;
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

bool same_file_state(const CatalogFile& file) {
  struct stat st {};
  return ::fstat(file.fd, &st) == 0 && st.st_size == file.size && mtime_ns(st) == file.mtime_ns;
}

}  // namespace

Result<CatalogStore::FileId> CatalogStore::write_file_locked(const fs::path& p,
                                                             const CatalogView* base,
                                                             CatalogView& next,
                                                             int* replaced_fd) const {
  fs::path tmp = p;
  tmp.replace_extension("tmp");
  // Read and write: the file lends its texts to the write after this one.
  Fd f{::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  auto failed = [&](std::string_view what, const fs::path& which) {
    return fail(ErrorKind::Io,
                fmt::format("{} {}: {}", what, which.string(), os_error_text(errno)));
  };
  if (f.fd < 0) return failed("cannot write", tmp);
  const CatalogFile* source = base && base->file ? base->file.get() : nullptr;
  if (source && !same_file_state(*source)) source = nullptr;

  std::string head = catalog_text_head(next.format_version);
  std::string_view tail = catalog_text_tail(next.entries.empty());
  std::vector<TextSpan> spans;
  std::vector<iovec> iov;
  std::deque<std::string> made;  // texts made for this write only (stable while iov points in)
  uint64_t at = 0;               // where the next byte goes
  // A run of texts still to be copied from the source file: [from, to) there, in order.
  uint64_t copy_from = 0, copy_to = 0;
  bool copying = false;

  auto flush = [&]() -> bool {
    size_t i = 0;
    while (i < iov.size()) {
      ssize_t n = ::writev(f.fd, iov.data() + i, static_cast<int>(iov.size() - i));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<size_t>(n);
      while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
      if (left) {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
      }
    }
    iov.clear();
    return true;
  };
  // The source's texts are written from a mapping of it, populated at once, like the texts
  // made here: at 100,000 assets a change took 70-90 ms copying from file to file
  // (copy_file_range, which on this file system goes through the page cache anyway) and takes
  // 43-52 ms so, about what writing the same bytes from memory takes; a mapping faulted in page
  // by page while written from was slower than either. It lasts this write only, so the file's
  // pages do not stay in the program's memory. The program only hands it to the kernel: a
  // source cut short meanwhile makes the write fail, never a fault here. Without a mapping, the
  // kernel copies.
  SourceMapping mapped(source);
  auto push = [&](const char* data, size_t size) -> bool {
    if (iov.size() == IOV_MAX && !flush()) return false;
    iov.push_back(iovec{const_cast<char*>(data), size});
    return true;
  };
  auto end_copy = [&]() -> bool {
    if (!copying) return true;
    copying = false;
    if (mapped.data()) return push(mapped.data() + copy_from, copy_to - copy_from);
    return flush() && copy_range(source->fd, copy_from, f.fd, copy_to - copy_from);
  };
  // The assets' texts go out as they are kept, without being joined into one buffer first.
  auto add = [&](std::string_view s) -> bool {
    if (!end_copy() || !push(s.data(), s.size())) return false;
    at += s.size();
    return true;
  };
  // Unchanged entries keep their order from the base view, so one walk finds them all.
  size_t j = 0;
  auto in_source = [&](const CatalogEntry* e) -> const TextSpan* {
    if (!source) return nullptr;
    size_t k = j;
    while (k < base->entries.size() && base->entries[k].get() != e) ++k;
    if (k == base->entries.size()) return nullptr;
    j = k + 1;
    return &base->spans[k];
  };

  spans.reserve(next.entries.size());
  bool ok = add(head);
  for (size_t i = 0; ok && i < next.entries.size(); ++i) {
    const CatalogEntry& e = *next.entries[i];
    const TextSpan* old = e.text.empty() ? in_source(&e) : nullptr;
    if (old && copying && old->at == copy_to + kCatalogTextSeparator.size()) {
      // Follows the run in the source too, separator included.
      copy_to = old->at + old->size;
      at += kCatalogTextSeparator.size();
      spans.push_back({at, old->size});
      at += old->size;
      continue;
    }
    if (i) ok = add(kCatalogTextSeparator);
    if (!ok) break;
    if (old) {
      ok = end_copy();
      copying = true;
      copy_from = old->at;
      copy_to = old->at + old->size;
      spans.push_back({at, old->size});
      at += old->size;
      continue;
    }
    std::string_view text = e.text;
    if (text.empty()) {  // held by no file this write can read: made again from the record
      made.push_back(asset_text(e.asset));
      text = made.back();
    }
    spans.push_back({at, text.size()});
    ok = add(text);
  }
  if (ok) ok = add(tail) && flush();
  if (!ok) return failed("cannot write", tmp);
  // The copied texts must be the ones the base view has: a source file changed in place while
  // it was copied (another program writing into it) makes the write fail rather than keep them.
  if (source && !same_file_state(*source)) {
    errno = ESTALE;
    return failed("cannot write", tmp);
  }
  // Without this a power loss after the rename can leave an empty or partial file in place of
  // the old one.
  if (::fsync(f.fd) != 0) return failed("cannot flush", tmp);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed("cannot write", tmp);
  if (static_cast<uint64_t>(st.st_size) != at) {
    errno = EIO;
    return failed("cannot write", tmp);
  }
  // The file being replaced, held open across the rename for a caller that closes it later: when
  // the rename removes its last link, its blocks are then freed when this descriptor is closed
  // instead of inside the rename.
  Fd replaced{replaced_fd ? ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK) : -1};
  if (::rename(tmp.c_str(), p.c_str()) != 0) return failed("cannot replace", p);
  if (replaced_fd) *replaced_fd = std::exchange(replaced.fd, -1);
  FileId id{true, st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
  next.file = std::make_shared<const CatalogFile>(std::exchange(f.fd, -1), id.size, id.mtime_ns);
  next.spans = std::move(spans);
  next.text_bytes = at;
  for (const auto& e : next.entries) std::string().swap(e->text);
  return id;
}

Status CatalogStore::write_sync(const Catalog& catalog) {
  std::lock_guard disk(disk_mu_);
  CatalogView next;
  next.format_version = catalog.version;
  next.entries = entries_of(catalog);
  TRY(FileId id, write_file_locked(path(), nullptr, next));
  CatalogEvent event;
  event.replaced = true;
  publish(std::move(next), id, false, std::move(event));
  return {};
}

Task<Status> CatalogStore::ensure_exists() {
  auto work = [this]() -> Status {
    std::lock_guard disk(disk_mu_);
    fs::path p = path();
    // As at start-up: an unreadable catalog at the new root is set aside first.
    (void)load_locked();
    bool unreadable;
    {
      std::lock_guard lk(mu_);
      unreadable = unreadable_;
    }
    if (unreadable) TRY_VOID(set_aside_unreadable_locked(p));
    if (path_exists(p)) return {};
    CatalogView empty;
    TRY(FileId id, write_file_locked(p, nullptr, empty));
    CatalogEvent event;
    event.replaced = true;
    publish(std::move(empty), id, false, std::move(event));
    return {};
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

Status CatalogStore::set_aside_unreadable_locked(const fs::path& p) {
  std::string reason = "unreadable";
  if (auto text = read_file(p); !text)
    reason = text.error().message;
  else if (auto parsed = parse_catalog(*text); !parsed)
    reason = parsed.error().message;
  std::string stamp = utc_stamp_for_file_name(std::chrono::system_clock::now());
  const LibraryLayout layout(p.parent_path());
  auto aside = set_aside(p, [&](int n) { return layout.catalog_set_aside(stamp, n); });
  if (!aside) {
    logger().error("Catalog {} cannot be read ({}) and cannot be set aside: {}", p.string(), reason,
                   aside.error().message);
    return fail(ErrorKind::Io,
                fmt::format("catalog {} is unreadable and could not be set aside: {}", p.string(),
                            aside.error().message));
  }
  logger().error("Catalog {} could not be read ({}); set it aside as {} and started a new catalog",
                 p.string(), reason, aside->string());
  std::lock_guard lk(mu_);
  file_ = {};
  unreadable_ = false;
  set_aside_ = *aside;
  return {};
}

void CatalogStore::commit(Batch& batch) {
  std::lock_guard disk(disk_mu_);
  auto fail_all = [&](const Error& e) {
    for (Ticket* t : batch.tickets) {
      t->needs_write = true;
      t->write_error = e;
    }
  };
  std::shared_ptr<const CatalogView> base = load_locked();
  fs::path p;
  bool unreadable;
  {
    std::lock_guard lk(mu_);
    p = path_;
    unreadable = unreadable_;
  }
  if (unreadable) {
    // Writing over it would destroy whatever the user had: move it aside first and refuse the
    // changes if that fails.
    Status aside = set_aside_unreadable_locked(p);
    if (!aside) {
      fail_all(aside.error());
      return;
    }
  }

  std::vector<std::shared_ptr<const CatalogEntry>> entries = base->entries;
  CatalogEvent event;
  bool write = false;
  for (Ticket* t : batch.tickets) {
    t->needs_write = t->apply(entries, event);
    write = write || t->needs_write;
  }
  if (!write) return;
  CatalogView next;
  next.format_version = base->format_version;
  next.entries = std::move(entries);
  Result<FileId> id = write_file_locked(p, base.get(), next, &batch.retired_fd);
  if (!id) {
    for (Ticket* t : batch.tickets)
      if (t->needs_write) t->write_error = id.error();
    return;
  }
  {
    std::lock_guard lk(mu_);
    ++writes_;
  }
  publish(std::move(next), *id, false, std::move(event));
  // The replaced view holds its file open; freeing that file's blocks is left for later.
  batch.retired = std::move(base);
}

std::shared_ptr<CatalogStore::Batch> CatalogStore::join(Ticket& ticket) {
  std::lock_guard lk(mu_);
  open_->tickets.push_back(&ticket);
  return open_;
}

bool CatalogStore::take(const std::shared_ptr<Batch>& batch) {
  // Holding the write mutex, the batch is either written already (by the holder before us) or
  // still the open one, which this caller now takes and writes for everyone in it.
  std::lock_guard lk(mu_);
  if (batch->done) return false;
  open_ = std::make_shared<Batch>();
  return true;
}

void CatalogStore::finish(Batch& batch) {
  std::lock_guard lk(mu_);
  batch.done = true;
}

// No std::lock_guard lives in this coroutine's frame: the helpers above take mu_.
Task<void> CatalogStore::enqueue_and_wait(CatalogStore* self, Ticket& ticket) {
  std::shared_ptr<Batch> batch = self->join(ticket);
  if (ticket.queued) ticket.queued();
  auto lock_op = self->write_lock_.lock();
  LockGuard guard = co_await std::move(lock_op);
  if (!self->take(batch)) co_return;
  auto work = [self, batch] { self->commit(*batch); };
  auto op = blocking(std::move(work));
  co_await std::move(op);
  self->finish(*batch);
  close_in_background(std::exchange(batch->retired_fd, -1), std::move(batch->retired));
}

Task<Status> CatalogStore::add_asset(Asset asset, std::function<void()> queued) {
  Ticket t;
  t.queued = std::move(queued);
  t.apply = [&asset](std::vector<std::shared_ptr<const CatalogEntry>>& entries, CatalogEvent& ev) {
    auto entry = std::make_shared<const CatalogEntry>(std::move(asset));
    ev.changes.push_back(
        {CatalogChange::Kind::Added, std::shared_ptr<const Asset>(entry, &entry->asset)});
    entries.push_back(std::move(entry));
    return true;
  };
  auto op = enqueue_and_wait(this, t);
  co_await std::move(op);
  if (t.write_error) co_return std::unexpected(*t.write_error);
  co_return Status{};
}

Task<Result<Asset>> CatalogStore::update_asset(std::string id, std::function<void(Asset&)> change) {
  std::optional<Asset> updated;
  Ticket t;
  t.apply = [&](std::vector<std::shared_ptr<const CatalogEntry>>& entries, CatalogEvent& ev) {
    for (auto& e : entries) {
      if (e->asset.id != id) continue;
      Asset a = e->asset;
      change(a);
      updated = a;
      e = std::make_shared<const CatalogEntry>(std::move(a));
      ev.changes.push_back(
          {CatalogChange::Kind::Updated, std::shared_ptr<const Asset>(e, &e->asset)});
      return true;
    }
    return false;
  };
  auto op = enqueue_and_wait(this, t);
  co_await std::move(op);
  if (t.write_error) co_return std::unexpected(*t.write_error);
  if (!updated) co_return asset_not_found(id);
  co_return std::move(*updated);
}

Task<Result<Asset>> CatalogStore::remove_asset(std::string id,
                                               std::function<Status(const Asset&)> before_write) {
  std::shared_ptr<const CatalogEntry> removed;
  std::optional<Error> refused;
  Ticket t;
  t.apply = [&](std::vector<std::shared_ptr<const CatalogEntry>>& entries, CatalogEvent& ev) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e->asset.id == id; });
    if (it == entries.end()) return false;
    // Runs before this batch's write, so whatever it records is on disk before the removal is.
    if (before_write) {
      Status ready = before_write((*it)->asset);
      if (!ready) {
        refused = ready.error();
        return false;
      }
    }
    removed = *it;
    entries.erase(it);
    ev.changes.push_back(
        {CatalogChange::Kind::Removed, std::shared_ptr<const Asset>(removed, &removed->asset)});
    return true;
  };
  auto op = enqueue_and_wait(this, t);
  co_await std::move(op);
  if (refused) co_return std::unexpected(*refused);
  if (t.write_error) co_return std::unexpected(*t.write_error);
  if (!removed) co_return asset_not_found(id);
  co_return removed->asset;
}

}  // namespace tavrin
