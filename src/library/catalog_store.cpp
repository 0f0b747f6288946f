#include "library/catalog_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/set_aside.hpp"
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

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

CatalogStore::CatalogStore(const fs::path& root) : path_(LibraryLayout(root).catalog()) {
  // A catalog that cannot be read is set aside now, with its reason logged, rather than served
  // as an empty catalog until the first change moves it.
  (void)read_for_change_sync();
  if (!path_exists(path_)) (void)atomic_write(path_, serialize_catalog(Catalog{}));
}

fs::path CatalogStore::path() const {
  std::lock_guard lk(path_mu_);
  return path_;
}

void CatalogStore::set_root(const fs::path& root) {
  std::lock_guard lk(path_mu_);
  path_ = LibraryLayout(root).catalog();
}

Catalog CatalogStore::read_sync() const {
  auto text = read_file(path());
  if (!text) return Catalog{};
  auto catalog = parse_catalog(*text);
  if (!catalog) return Catalog{};
  return std::move(*catalog);
}

Status CatalogStore::write_sync(const Catalog& catalog) const {
  return atomic_write(path(), serialize_catalog(catalog), /*durable=*/true);
}

Result<Catalog> CatalogStore::read_for_change_sync() const {
  fs::path p = path();
  std::string reason;
  auto text = read_file(p);
  if (text) {
    auto catalog = parse_catalog(*text);
    if (catalog) return std::move(*catalog);
    reason = catalog.error().message;
  } else {
    if (!path_exists(p)) return Catalog{};
    reason = text.error().message;
  }
  // The file is there but holds no valid catalog. Writing the default catalog over it would
  // destroy whatever the user had, so move it aside first; refuse the change if that fails.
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
  return Catalog{};
}

Task<Status> CatalogStore::ensure_exists() {
  auto work = [this]() -> Status {
    // As at start-up: an unreadable catalog at the new root is set aside first.
    TRY(Catalog unused, read_for_change_sync());
    (void)unused;
    fs::path p = path();
    if (path_exists(p)) return {};
    return atomic_write(p, serialize_catalog(Catalog{}));
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

Task<Catalog> CatalogStore::read() const {
  auto work = [this] { return read_sync(); };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

Task<std::optional<std::string>> CatalogStore::read_text() const {
  auto work = [p = path()]() -> std::optional<std::string> {
    auto text = read_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  auto op = blocking(std::move(work));
  std::optional<std::string> text = co_await std::move(op);
  co_return text;
}

Task<bool> CatalogStore::text_equals(std::shared_ptr<const std::string> known) const {
  auto work = [p = path(), k = std::move(known)] {
    auto same = file_equals(p, *k);
    return same && *same;
  };
  auto op = blocking(std::move(work));
  bool same = co_await std::move(op);
  co_return same;
}

Task<Status> CatalogStore::add_asset(Asset asset) {
  auto lock_op = write_lock_.lock();
  LockGuard guard = co_await std::move(lock_op);
  auto work = [this, &asset]() -> Status {
    TRY(Catalog c, read_for_change_sync());
    c.assets.push_back(std::move(asset));
    return write_sync(c);
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

Task<Result<Asset>> CatalogStore::update_asset(std::string id, std::function<void(Asset&)> change) {
  auto lock_op = write_lock_.lock();
  LockGuard guard = co_await std::move(lock_op);
  auto work = [this, &id, &change]() -> Result<Asset> {
    TRY(Catalog c, read_for_change_sync());
    for (auto& a : c.assets) {
      if (a.id != id) continue;
      change(a);
      Asset copy = a;
      TRY_VOID(write_sync(c));
      return copy;
    }
    return asset_not_found(id);
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

Task<Result<Asset>> CatalogStore::remove_asset(std::string id) {
  auto lock_op = write_lock_.lock();
  LockGuard guard = co_await std::move(lock_op);
  auto work = [this, &id]() -> Result<Asset> {
    TRY(Catalog c, read_for_change_sync());
    for (auto it = c.assets.begin(); it != c.assets.end(); ++it) {
      if (it->id != id) continue;
      Asset removed = std::move(*it);
      c.assets.erase(it);
      TRY_VOID(write_sync(c));
      return removed;
    }
    return asset_not_found(id);
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

}  // namespace tavrin
