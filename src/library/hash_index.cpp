/*
 * Keeps the content and perceptual hashes of assets in memory by id, mirrored in hashes.json under
 * a root directory. Changes to the entries raise a version number and wake a background thread,
 * which waits a short delay and then writes the whole map through flush(). The map, path and
 * version numbers are shared under mu_, while write_mu_ admits one file write at a time. Where
 * both are needed, write_mu_ is taken first.
 */
#include "library/hash_index.hpp"

#include <algorithm>

#include "base/content_hash.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::duplicates");
  return l;
}

constexpr std::string_view kFileName = "hashes.json";

}  // namespace

HashIndex::HashIndex(const fs::path& root, std::chrono::milliseconds write_delay)
    : path_(root / kFileName), write_delay_(write_delay) {
  {
    std::lock_guard lk(mu_);
    load_locked();
  }
  // Started last, so the writer first sees the entries and versions as loading left them.
  writer_ = std::thread([this] { writer_loop(); });
}

HashIndex::~HashIndex() {
  {
    // Set under mu_ so that the writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The writer returns on stop_ without writing, so what is still pending falls to the flush()
  // after the join.
  writer_.join();
  (void)flush();
}

fs::path HashIndex::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

void HashIndex::load_locked() {
  entries_.clear();
  Result<std::string> text = read_file(path_);
  if (!text) return;  // none yet: everything is computed by the backfill
  auto parsed = parse(*text);
  if (!parsed) {
    logger().warn("Ignoring unreadable {} ({}); it is built again from the assets", path_.string(),
                  parsed.error().message);
    // Differs from the file, so the next write replaces it even if nothing is ever added.
    ++version_;
    return;
  }
  entries_ = std::move(*parsed);
}

// flush() locks mu_ itself, so it has to run before the lock is taken here; at that point path_
// still names the old file.
void HashIndex::set_root(const fs::path& root) {
  (void)flush();
  std::lock_guard lk(mu_);
  path_ = root / kFileName;
  load_locked();
  written_version_ = ++version_;
}

void HashIndex::changed_locked() {
  ++version_;
  cv_.notify_all();
}

void HashIndex::put(const std::string& id, AssetHashes hashes) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  // Storing equal hashes again leaves the version alone, so it causes no file write.
  if (it != entries_.end() && it->second == hashes) return;
  entries_[id] = std::move(hashes);
  changed_locked();
}

void HashIndex::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  if (entries_.erase(id) != 0) changed_locked();
}

void HashIndex::prune(const ViewSet& keep) {
  std::lock_guard lk(mu_);
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const auto& e) { return !keep.contains(e.first); });
  if (entries_.size() != before) changed_locked();
}

std::optional<AssetHashes> HashIndex::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Result i belongs to ids[i], with an empty optional for an unknown id. One lock covers the whole
// batch, so the answers all come from the same state.
std::vector<std::optional<AssetHashes>> HashIndex::lookup(
    const std::vector<std::string_view>& ids) const {
  std::vector<std::optional<AssetHashes>> out;
  out.reserve(ids.size());
  // The map is keyed by std::string; reusing one buffer avoids building a new string for each id.
  std::string key;
  std::lock_guard lk(mu_);
  for (std::string_view id : ids) {
    key.assign(id);
    auto it = entries_.find(key);
    if (it == entries_.end())
      out.emplace_back();
    else
      out.emplace_back(it->second);
  }
  return out;
}

size_t HashIndex::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

uint64_t HashIndex::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

// Copies the state out as text under mu_, then writes with mu_ released, so readers and changes do
// not wait for the disk. Holding write_mu_ throughout keeps an older text from landing on top of a
// newer one.
Status HashIndex::flush() {
  std::lock_guard write(write_mu_);
  std::string text;
  fs::path target;
  uint64_t v = 0;
  {
    std::lock_guard lk(mu_);
    if (version_ == written_version_) return {};
    text = file_text(entries_);
    target = path_;
    v = version_;
  }
  Status st = atomic_write(target, text, /*durable=*/false);
  if (!st) {
    logger().warn("Could not write {}: {}", target.string(), st.error().message);
    return st;
  }
  std::lock_guard lk(mu_);
  // Records the version that was copied, not the current one: if version 7 was written while a
  // put() made it 8, written_version_ becomes 7 and the writer runs again. When path_ has changed
  // meanwhile, the write says nothing about the new file, so it is not recorded.
  if (path_ == target) written_version_ = std::max(written_version_, v);
  return {};
}

// Holds mu_ except while waiting or flushing; it must let go before flush(), which locks mu_
// itself.
void HashIndex::writer_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || version_ != written_version_; });
    // Only stop_ ends this wait early, so further changes neither shorten nor extend the delay.
    if (stop_) return;
    // Gather the changes of the next moment into the same write.
    cv_.wait_for(lk, write_delay_, [&] { return stop_; });
    if (stop_) return;
    lk.unlock();
    Status st = flush();
    lk.lock();
    // A failed write is tried again after a pause, not in a tight loop.
    if (!st) cv_.wait_for(lk, std::chrono::seconds(5), [&] { return stop_; });
  }
}

// The callback holds only a weak reference, so a registered observer does not keep the index
// alive; once the index is gone, events are ignored.
CatalogObserver HashIndex::observer(std::weak_ptr<HashIndex> index) {
  return [index = std::move(index)](const CatalogEvent& event) {
    auto self = index.lock();
    if (!self) return;
    for (const CatalogChange& c : event.changes)
      if (c.kind == CatalogChange::Kind::Removed && c.asset) self->remove(c.asset->id);
  };
}

// Sorts pointers to the entries by id, so equal maps give identical text whatever the hash order,
// without copying the entries. The map must not change during the call; flush() holds mu_ for
// that.
std::string HashIndex::file_text(const std::unordered_map<std::string, AssetHashes>& entries) {
  std::vector<const std::pair<const std::string, AssetHashes>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(64 + entries.size() * 160);
  out += "{\n  \"version\": 1,\n  \"assets\": {";
  bool first = true;
  for (const auto* e : sorted) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::append_escaped(out, e->first);
    out += ": {\n      \"contentHash\": ";
    json::append_escaped(out, e->second.content_hash);
    out += ",\n      \"perceptualHash\": ";
    if (e->second.perceptual_hash) {
      out += '"';
      out += perceptual_hash_text(*e->second.perceptual_hash);
      out += '"';
    } else {
      out += "null";
    }
    out += "\n    }";
  }
  // With no entries `first` is still true and the object closes on the same line, as `"assets":
  // {}`.
  out += first ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

// All or nothing: a single bad entry rejects the whole text, and load_locked() then starts with an
// empty map.
Result<std::unordered_map<std::string, AssetHashes>> HashIndex::parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail(ErrorKind::Invalid, "not a JSON object");
  const json::value* version = json::find(doc->as_object(), "version");
  if (!version) return fail(ErrorKind::Invalid, "missing `version`");
  auto v = json::get_uint(*version, "version");
  if (!v) return std::unexpected(v.error());
  if (*v != 1) return fail(ErrorKind::Invalid, "unknown version");
  const json::value* member = json::find(doc->as_object(), "assets");
  if (!member) return fail(ErrorKind::Invalid, "missing `assets`");
  auto assets = json::get_object(*member, "assets");
  if (!assets) return std::unexpected(assets.error());
  std::unordered_map<std::string, AssetHashes> out;
  out.reserve((*assets)->size());
  for (const auto& [key, entry] : **assets) {
    if (!entry.is_object()) return fail(ErrorKind::Invalid, "an entry is not an object");
    const json::object& o = entry.as_object();
    const json::value* content = json::find(o, "contentHash");
    const json::value* perceptual = json::find(o, "perceptualHash");
    if (!content || !content->is_string() || !is_sha256_hex(content->as_string()))
      return fail(ErrorKind::Invalid, "an entry has no valid `contentHash`");
    AssetHashes h;
    h.content_hash = std::string(content->as_string());
    // A missing `perceptualHash` counts the same as null: the entry is kept without one. A value
    // that is present but malformed is an error.
    if (perceptual && !perceptual->is_null()) {
      if (!perceptual->is_string())
        return fail(ErrorKind::Invalid, "an entry has an invalid `perceptualHash`");
      h.perceptual_hash = parse_perceptual_hash(perceptual->as_string());
      if (!h.perceptual_hash)
        return fail(ErrorKind::Invalid, "an entry has an invalid `perceptualHash`");
    }
    out.emplace(std::string(key), std::move(h));
  }
  return out;
}

}  // namespace tavrin
