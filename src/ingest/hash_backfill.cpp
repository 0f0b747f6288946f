/*
 * Fills a HashIndex with the hashes of catalogued assets that lack them. A run lists its jobs
 * once, then worker threads claim them through a shared counter and store each result as soon as
 * it is ready, so a cancelled run keeps what it has finished. The library-wide restart replaces
 * the current run, kept in a global under a mutex, and a detached thread of its own waits for the
 * new one to end.
 */
#include "ingest/hash_backfill.hpp"

#include "base/free_memory.hpp"
#include "base/log.hpp"
#include "library/layout.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::duplicates");
  return l;
}

json::value progress_value(size_t done, size_t total) {
  json::object o;
  o["done"] = done;
  o["total"] = total;
  return o;
}

}  // namespace

std::shared_ptr<HashBackfill> HashBackfill::start(std::shared_ptr<HashIndex> index,
                                                  std::shared_ptr<const CatalogView> view,
                                                  fs::path root,
                                                  std::shared_ptr<MediaRunner> runner,
                                                  EventSink events, Options options) {
  std::shared_ptr<HashBackfill> run(new HashBackfill());
  run->index_ = std::move(index);
  run->runner_ = std::move(runner);
  run->events_ = std::move(events);
  run->options_ = options;
  const LibraryLayout layout(root);
  std::vector<std::string_view> ids;
  ids.reserve(view->size());
  for (size_t i = 0; i < view->size(); ++i) ids.push_back(view->asset(i).id);
  std::vector<std::optional<AssetHashes>> have = run->index_->lookup(ids);
  for (size_t i = 0; i < view->size(); ++i) {
    if (have[i]) continue;
    const Asset& a = view->asset(i);
    MediaJob job;
    job.type = a.type == AssetType::Website ? AssetType::Image : a.type;
    job.hashes_only = true;
    job.source = layout.asset_file(a.file_name);
    job.thumbnails_dir = layout.thumbnails();
    job.id = a.id;
    run->todo_.push_back(std::move(job));
  }
  run->started_ = run->last_event_ = run->last_log_ = std::chrono::steady_clock::now();
  // With nothing to hash, the run has no threads and sends no events, and wait() has nothing to
  // join.
  if (run->todo_.empty()) return run;
  logger().info("Indexing the hashes of {} assets for finding duplicates", run->todo_.size());
  run->report(false);
  // Eight configured threads and three jobs give three threads; a setting of 0 still gives one.
  const unsigned n =
      std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(run->todo_.size())));
  // Workers hold a bare pointer: a shared one could make a worker the last owner, and the
  // destructor would then try to join its own thread.
  for (unsigned t = 0; t < n; ++t) run->threads_.emplace_back([raw = run.get()] { raw->work(); });
  return run;
}

void HashBackfill::work() {
  for (;;) {
    // Checked between jobs only, so a job already running is finished and its result stored.
    if (cancelled_.load()) return;
    const size_t i = next_.fetch_add(1);
    if (i >= todo_.size()) return;
    const MediaJob& job = todo_[i];
    Result<MediaOutcome> out = runner_->run(job);
    if (out && out->content_hash) {
      index_->put(job.id, AssetHashes{*out->content_hash, out->perceptual_hash});
    } else {
      failed_.fetch_add(1);
      logger().debug("Could not hash {}: {}", job.source.string(),
                     out ? std::string("file unreadable") : out.error().message);
    }
    // Failures count as done too. Each worker gets a distinct d, so with three jobs just the one
    // that gets 3 sends the final report.
    const size_t d = done_.fetch_add(1) + 1;
    report(d == todo_.size());
  }
}

void HashBackfill::report(bool final) {
  // Reading done_ under the lock keeps the reported counts from going backwards when several
  // workers report at once.
  std::lock_guard lk(report_mu_);
  const auto now = std::chrono::steady_clock::now();
  const size_t d = done_.load();
  const size_t total = todo_.size();
  if (final) {
    const double secs = std::chrono::duration<double>(now - started_).count();
    logger().info("Indexed the hashes of {} assets in {:.1f} s ({:.0f} files/s){}", total, secs,
                  secs > 0 ? total / secs : 0.0,
                  failed_.load() ? fmt::format(", {} could not be read", failed_.load()) : "");
  } else if (d > 0 && now - last_log_ >= options_.log_every) {
    last_log_ = now;
    logger().info("Indexed the hashes of {} of {} assets", d, total);
  }
  if (final || d == 0 || now - last_event_ >= options_.progress_every) {
    last_event_ = now;
    if (events_) events_("duplicates-progress", progress_value(d, total));
  }
}

void HashBackfill::cancel() { cancelled_.store(true); }

void HashBackfill::wait() {
  // The lock and joinable() let several callers wait while each thread is joined once. A worker
  // must not call this, as it would wait for itself.
  std::lock_guard lk(join_mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

HashBackfill::~HashBackfill() {
  cancel();
  wait();
}

namespace {

std::mutex g_backfill_mu;
std::shared_ptr<HashBackfill> g_backfill;

}  // namespace

void prune_hash_index(HashIndex& index, const CatalogView& view) {
  ViewSet ids(view.size());  // the view outlives the pruning
  for (size_t i = 0; i < view.size(); ++i) ids.insert(view.asset(i).id);
  index.prune(ids);
}

void restart_library_hash_backfill(std::shared_ptr<HashIndex> index,
                                   std::shared_ptr<CatalogStore> catalog, fs::path root,
                                   EventSink events) {
  if (!index || !catalog) return;
  std::thread([index, catalog, root, events] {
    std::shared_ptr<const CatalogView> view = catalog->view_sync();
    auto run = HashBackfill::start(index, view, root, default_media_runner(), events, {});
    std::shared_ptr<HashBackfill> previous;
    {
      std::lock_guard lk(g_backfill_mu);
      previous = std::exchange(g_backfill, run);
    }
    // The superseded run is told to stop but not waited for here; the thread that started it does
    // that.
    if (previous) previous->cancel();
    // A finished run is forgotten, with its list of jobs (tens of megabytes at 100,000 assets),
    // and the memory the hashing used goes back to the system.
    run->wait();
    {
      std::lock_guard lk(g_backfill_mu);
      // A newer restart may have put its own run here; clearing that would keep the next restart
      // from cancelling it.
      if (g_backfill == run) g_backfill.reset();
    }
    run.reset();
    release_free_memory();
  }).detach();
}

}  // namespace tavrin
