/*
 * Keeps the one runner that media jobs share, guarded by g_mu, and finds the worker program for
 * it. The first request builds a worker pool unless a runner was set before. Callers get a shared
 * pointer, so a runner replaced during a job lives until that job's caller lets go.
 */
#include "ingest/media_runner.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "ingest/media_worker.hpp"

namespace tavrin {
namespace {
std::mutex g_mu;
std::shared_ptr<MediaRunner> g_runner;

constexpr char kWorkerName[] = "tavrin-media-worker";
}  // namespace

fs::path media_worker_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without its own path there is no folder to search, so only the bare name is left.
  if (ec) return kWorkerName;
  fs::path dir = self.parent_path();
  for (fs::path candidate : {dir / kWorkerName, dir / ".." / "libexec" / "tavrin" / kWorkerName}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
  }
  return dir / kWorkerName;
}

std::shared_ptr<MediaRunner> default_media_runner() {
  std::lock_guard lk(g_mu);
  if (!g_runner) {
    MediaWorkerPool::Options options;
    options.executable = media_worker_executable();
    // Only logged: the pool is still made, and each job then returns its own error.
    if (::access(options.executable.c_str(), X_OK) != 0)
      log::get("tavrin_desktop::processor")
          .error("The media worker {} cannot be run: files cannot be taken in",
                 options.executable.string());
    options.limits = media_worker_limits_from_env();
    g_runner = std::make_shared<MediaWorkerPool>(std::move(options));
  }
  return g_runner;
}

// Setting null makes the next default_media_runner() build a pool again.
void set_default_media_runner(std::shared_ptr<MediaRunner> runner) {
  std::lock_guard lk(g_mu);
  g_runner = std::move(runner);
}

std::optional<media::PdfText> read_pdf_text_with_default_runner(const fs::path& pdf) {
  MediaJob job;
  job.type = AssetType::Pdf;
  job.source = pdf;
  job.text_only = true;
  // The job runs after g_mu is released, so a slow document does not block other users of the
  // runner.
  Result<MediaOutcome> outcome = default_media_runner()->run(job);
  if (!outcome) return std::nullopt;
  return std::move(outcome->pdf_text);
}

}  // namespace tavrin
