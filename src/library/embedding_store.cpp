#include "library/embedding_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/side_by_side.hpp"
#include "base/write_all.hpp"
#include "library/embedding_fast_read.hpp"
#include "library/layout.hpp"
#include "library/vector_math.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::embeddings");
  return l;
}

// Rows per chunk: large enough that a search streams through memory, small enough that the unused
// tail of the last chunk and a copy-on-write clone stay cheap.
constexpr size_t kChunkRows = 256;

// From this many rows a search is split between two threads; below it, starting a thread costs
// more than it saves.
constexpr size_t kParallelSearchRows = 8192;

// A write nobody waits for (the background writer's, the last one at destruction) has no caller
// to return its failure to, so the failure is logged.
void log_unsaved(const Status& written) {
  if (!written) logger().error("Failed to save embeddings: {}", written.error().message);
}

// A text written to a file as it is made: spill() writes what has gathered once it passes a
// megabyte, finish() writes the rest and closes the file. The first failure sticks; the file is
// removed when the text could not be written whole.
class SpooledText {
 public:
  explicit SpooledText(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = errno;
    text_.reserve(kSpill + (64u << 10));
  }
  ~SpooledText() {
    if (fd_ >= 0) ::close(fd_);
    if (error_ != 0) ::unlink(path_.c_str());  // never a directory: unlink leaves those
  }
  SpooledText(const SpooledText&) = delete;
  SpooledText& operator=(const SpooledText&) = delete;

  std::string& text() { return text_; }
  void spill() {
    if (text_.size() >= kSpill) write_out();
  }
  // The bytes written in all.
  Result<uint64_t> finish() {
    write_out();
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && error_ == 0) error_ = errno;
    if (error_ != 0) return fail_os(error_, "cannot write " + path_.string() + ": ");
    return written_;
  }

 private:
  static constexpr size_t kSpill = 1u << 20;
  void write_out() {
    if (error_ == 0 && !write_all(fd_, text_)) error_ = errno;
    written_ += text_.size();
    text_.clear();
  }

  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
  uint64_t written_ = 0;
  std::string text_;
};

}  // namespace

struct EmbeddingStore::Chunk {
  std::vector<float> data;       // kChunkRows * row length, rows packed
  std::vector<std::string> ids;  // one per used row
};

// What a file write needs: the chunks are shared, not copied; a later change to a shared chunk
// clones it first.
struct EmbeddingStore::Snapshot {
  std::string model;
  uint64_t dimension = 0;
  size_t row_len = 0;
  std::vector<std::shared_ptr<const Chunk>> chunks;
  std::vector<std::pair<std::string, std::vector<float>>> odd;
};

// ---- the store
// -----------------------------------------------------------------------------------

EmbeddingStore::EmbeddingStore(const fs::path& root) : EmbeddingStore(root, Options{}) {}

EmbeddingStore::EmbeddingStore(const fs::path& root, Options options)
    : path_(LibraryLayout(root).embeddings()), options_(options) {
  if (!options_.defer_load) {
    std::lock_guard lk(mu_);
    load_locked();
  }
  writer_ = std::thread([this] { writer_loop(); });
}

size_t EmbeddingStore::load() {
  std::lock_guard lk(mu_);
  if (!loaded_.load()) load_locked();
  if (dirty_) cv_.notify_all();  // the writer waits for the file to be read first
  return rows_ + odd_.size();
}

bool EmbeddingStore::loaded() const { return loaded_.load(); }

EmbeddingStore::~EmbeddingStore() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
  log_unsaved(flush());
}

void EmbeddingStore::load_locked() {
  struct MarkLoaded {
    std::atomic<bool>& loaded;
    ~MarkLoaded() { loaded.store(true); }
  } mark{loaded_};
  // Vectors go straight from the file into the store; an invalid file empties it again.
  VectorSink sink = [this](std::string id, std::vector<float> v, std::string& err) {
    if (row_of_.contains(id) || odd_.contains(id)) {
      err = fmt::format("duplicate member `{}`", id);
      return false;
    }
    put_locked(id, std::move(v));
    return true;
  };
  // The fast reader takes the files this program writes; anything else is read by the general
  // one, after dropping what the fast one may have handed over before it gave up.
  auto fast = read_embedding_file_fast(path_, sink);
  if (!fast) clear_locked();
  auto header = fast ? std::move(*fast) : read_embedding_file(path_, sink);
  if (!header) {
    clear_locked();
    return;
  }
  model_ = std::move(header->model);
  // The recorded dimension wins over the one put_locked() derived from the first vector.
  dimension_ = header->dimension;
}

float* EmbeddingStore::row_for_write_locked(size_t row) {
  auto& chunk = chunks_[row / kChunkRows];
  if (chunk.use_count() > 1) {
    chunk = std::make_shared<Chunk>(*chunk);  // a file write still reads it
  } else {
    // The writer's reads of this chunk happen before it dropped its reference.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return chunk->data.data() + (row % kChunkRows) * row_len_;
}

void EmbeddingStore::put_locked(const std::string& id, std::vector<float> v) {
  if (dimension_ == 0 && !v.empty()) dimension_ = v.size();
  if (rows_ == 0 && !v.empty()) row_len_ = v.size();

  if (auto it = row_of_.find(id); it != row_of_.end()) {
    if (v.size() == row_len_) {
      size_t row = it->second;
      float* dst = row_for_write_locked(row);
      std::memcpy(dst, v.data(), v.size() * sizeof(float));
      norms_[row] = std::sqrt(dot(v.data(), v.data(), v.size()));
      return;
    }
    erase_locked(id);
  } else if (auto odd = odd_.find(id); odd != odd_.end()) {
    if (v.size() != row_len_ || row_len_ == 0) {
      odd->second = std::move(v);
      return;
    }
    odd_.erase(odd);
  }

  if (row_len_ == 0 || v.size() != row_len_) {
    odd_[id] = std::move(v);
    return;
  }
  size_t row = rows_;
  if (row % kChunkRows == 0) {
    auto chunk = std::make_shared<Chunk>();
    chunk->data.resize(kChunkRows * row_len_);
    chunk->ids.reserve(kChunkRows);
    chunks_.push_back(std::move(chunk));
  }
  float* dst = row_for_write_locked(row);
  std::memcpy(dst, v.data(), v.size() * sizeof(float));
  chunks_.back()->ids.push_back(id);
  norms_.push_back(std::sqrt(dot(v.data(), v.data(), v.size())));
  row_of_.emplace(id, row);
  ++rows_;
}

void EmbeddingStore::erase_locked(const std::string& id) {
  if (odd_.erase(id) > 0) return;
  auto it = row_of_.find(id);
  if (it == row_of_.end()) return;
  size_t row = it->second;
  row_of_.erase(it);
  size_t last = rows_ - 1;
  if (row != last) {
    // Move the last row into the hole so the rows stay packed. Copy it out first: making the
    // hole's chunk writable may replace the chunk the last row lives in.
    const Chunk& from = *chunks_[last / kChunkRows];
    std::string moved_id = from.ids[last % kChunkRows];
    const float* src = from.data.data() + (last % kChunkRows) * row_len_;
    std::vector<float> moved(src, src + row_len_);
    float* dst = row_for_write_locked(row);
    std::memcpy(dst, moved.data(), row_len_ * sizeof(float));
    chunks_[row / kChunkRows]->ids[row % kChunkRows] = moved_id;
    norms_[row] = norms_[last];
    row_of_[moved_id] = row;
  }
  auto& tail = chunks_[last / kChunkRows];
  if (last % kChunkRows == 0) {
    chunks_.pop_back();
  } else {
    if (tail.use_count() > 1) tail = std::make_shared<Chunk>(*tail);
    std::atomic_thread_fence(std::memory_order_acquire);
    tail->ids.pop_back();
  }
  norms_.pop_back();
  --rows_;
  if (rows_ == 0) row_len_ = 0;
}

void EmbeddingStore::clear_locked() {
  chunks_.clear();
  norms_.clear();
  row_of_.clear();
  odd_.clear();
  rows_ = 0;
  row_len_ = 0;
  dimension_ = 0;
}

void EmbeddingStore::mark_dirty_locked() {
  if (!dirty_) {
    dirty_ = true;
    cv_.notify_all();
  }
}

void EmbeddingStore::set(const std::string& id, std::vector<float> vector) {
  std::lock_guard lk(mu_);
  put_locked(id, std::move(vector));
  mark_dirty_locked();
}

void EmbeddingStore::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  erase_locked(id);
  mark_dirty_locked();
}

EmbeddingStore::Snapshot EmbeddingStore::snapshot_locked() const {
  Snapshot s;
  s.model = model_;
  s.dimension = dimension_;
  s.row_len = row_len_;
  s.chunks.assign(chunks_.begin(), chunks_.end());
  s.odd.reserve(odd_.size());
  for (const auto& [id, v] : odd_) s.odd.emplace_back(id, v);
  return s;
}

Status EmbeddingStore::write_snapshot(const Snapshot& s) {
  size_t n = s.odd.size();
  for (const auto& c : s.chunks) n += c->ids.size();
  // Written to embeddings.tmp a megabyte at a time and renamed over the file: at 100,000
  // vectors the text is about a gigabyte, which is never held whole.
  fs::path tmp = path_;
  tmp.replace_extension("tmp");
  SpooledText file(tmp);
  std::string& out = file.text();
  append_embedding_header(out, s.model, s.dimension);
  if (n == 0) {
    out += "{}\n}\n";
  } else {
    out += "{\n";
    size_t done = 0;
    auto sep = [&] {
      out += ++done < n ? ",\n" : "\n";
      file.spill();
    };
    for (const auto& c : s.chunks) {
      for (size_t i = 0; i < c->ids.size(); ++i) {
        append_embedding_vector(out, c->ids[i], c->data.data() + i * s.row_len, s.row_len);
        sep();
      }
    }
    for (const auto& [id, v] : s.odd) {
      append_embedding_vector(out, id, v.data(), v.size());
      sep();
    }
    out += "  }\n}\n";
  }
  // Not forced to disk: the file is derived data that a rebuild can make again.
  Result<uint64_t> written = file.finish();
  if (!written) return std::unexpected(written.error());
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return fail_os(errno, "cannot replace " + path_.string() + ": ");
  ++stats_.writes;
  stats_.bytes += *written;
  return {};
}

Status EmbeddingStore::persist() {
  if (!loaded_.load()) return fail(ErrorKind::Unavailable, "the embeddings have not been read yet");
  std::lock_guard w(write_mu_);
  Snapshot s;
  {
    std::lock_guard lk(mu_);
    dirty_ = false;
    s = snapshot_locked();
  }
  return write_snapshot(s);
}

Status EmbeddingStore::flush() {
  if (!loaded_.load()) return fail(ErrorKind::Unavailable, "the embeddings have not been read yet");
  std::lock_guard w(write_mu_);
  Snapshot s;
  {
    std::lock_guard lk(mu_);
    if (!dirty_) return {};
    dirty_ = false;
    s = snapshot_locked();
  }
  return write_snapshot(s);
}

void EmbeddingStore::writer_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return (dirty_ && loaded_.load()) || stopping_; });
    if (stopping_) return;  // the destructor writes what is left
    lk.unlock();
    log_unsaved(flush());  // the file stays at its last good state; the next change retries
    lk.lock();
    cv_.wait_for(lk, options_.flush_interval, [this] { return stopping_; });
  }
}

std::vector<SearchHit> EmbeddingStore::search(std::span<const float> query, size_t limit) const {
  struct Scored {
    float score;
    const std::string* id;
  };
  std::vector<Scored> hits;
  if (limit == 0) return {};
  const size_t n = query.size();
  const float qnorm = std::sqrt(dot(query.data(), query.data(), n));
  auto score_of = [qnorm](float d, float vnorm) -> float {
    float denom = qnorm * vnorm;
    return denom == 0.0f ? 0.0f : d / denom;
  };
  // Scores chunks [from, to), whose first row is `row`, appending the hits in row order.
  auto score_chunks = [&](size_t from, size_t to, size_t row, std::vector<Scored>& out) {
    for (size_t c = from; c < to; ++c) {
      const Chunk& chunk = *chunks_[c];
      const float* base = chunk.data.data();
      const size_t used = chunk.ids.size();
      for (size_t i = 0; i < used; ++i, ++row) {
        float s = score_of(dot(query.data(), base + i * n, n), norms_[row]);
        if (s >= kSearchThreshold) out.push_back({s, &chunk.ids[i]});
      }
    }
  };
  if (n != 0 && n == row_len_) {
    // A large store is scored on two threads, a half each: one core does not draw all the
    // memory bandwidth a pass over the vectors could have (1.7x here at 100,000 x 768). The
    // halves' hits are joined in row order, so the answer is the one a single pass gives.
    const size_t half = chunks_.size() / 2;
    if (rows_ >= kParallelSearchRows && half > 0 && std::thread::hardware_concurrency() > 1) {
      size_t second_row = 0;
      for (size_t c = 0; c < half; ++c) second_row += chunks_[c]->ids.size();
      std::vector<Scored> second;
      run_side_by_side([&] { score_chunks(0, half, 0, hits); },
                       [&] { score_chunks(half, chunks_.size(), second_row, second); });
      hits.insert(hits.end(), second.begin(), second.end());
    } else {
      score_chunks(0, chunks_.size(), 0, hits);
    }
  }
  for (const auto& [id, v] : odd_) {
    if (v.size() != n) continue;
    float vnorm = std::sqrt(dot(v.data(), v.data(), n));
    float s = score_of(dot(query.data(), v.data(), n), vnorm);
    if (s >= kSearchThreshold) hits.push_back({s, &id});
  }
  auto better = [](const Scored& a, const Scored& b) { return a.score > b.score; };
  if (hits.size() > limit) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(limit), hits.end(),
                     better);
    hits.resize(limit);
  }
  std::sort(hits.begin(), hits.end(), better);
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(SearchHit{*h.id, h.score});
  return out;
}

EmbeddingStore::WriteStats EmbeddingStore::write_stats() const {
  std::lock_guard w(write_mu_);
  return stats_;
}

size_t EmbeddingStore::count() const {
  std::lock_guard lk(mu_);
  return rows_ + odd_.size();
}

std::string EmbeddingStore::model() const {
  std::lock_guard lk(mu_);
  return model_;
}

uint64_t EmbeddingStore::dimension() const {
  std::lock_guard lk(mu_);
  return dimension_;
}

std::vector<std::string> EmbeddingStore::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(row_of_.size() + odd_.size());
  for (const auto& [id, row] : row_of_) out.push_back(id);
  for (const auto& [id, vector] : odd_) out.push_back(id);
  return out;
}

std::optional<std::vector<float>> EmbeddingStore::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (auto it = row_of_.find(id); it != row_of_.end()) {
    const Chunk& c = *chunks_[it->second / kChunkRows];
    const float* p = c.data.data() + (it->second % kChunkRows) * row_len_;
    return std::vector<float>(p, p + row_len_);
  }
  if (auto it = odd_.find(id); it != odd_.end()) return it->second;
  return std::nullopt;
}

void EmbeddingStore::adopt_model(const std::string& model) {
  std::lock_guard lk(mu_);
  if (!model_.empty() && model_ != model) {
    logger().info("Embedding model changed from '{}' to '{}', clearing embeddings", model_, model);
    clear_locked();
  }
  model_ = model;
  mark_dirty_locked();
}

Status EmbeddingStore::check_model(const std::string& model) {
  adopt_model(model);
  return persist();
}

}  // namespace tavrin
