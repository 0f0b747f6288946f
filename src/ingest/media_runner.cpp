#include "ingest/media_runner.hpp"

#include <mutex>

#include "ingest/media_worker.hpp"

namespace tavrin {
namespace {
std::mutex g_mu;
std::shared_ptr<MediaRunner> g_runner;
}  // namespace

std::shared_ptr<MediaRunner> default_media_runner() {
  std::lock_guard lk(g_mu);
  if (!g_runner) {
    MediaWorkerPool::Options options;
    options.limits = media_worker_limits_from_env();
    g_runner = std::make_shared<MediaWorkerPool>(std::move(options));
  }
  return g_runner;
}

void set_default_media_runner(std::shared_ptr<MediaRunner> runner) {
  std::lock_guard lk(g_mu);
  g_runner = std::move(runner);
}

std::optional<media::PdfText> read_pdf_text_with_default_runner(const fs::path& pdf) {
  MediaJob job;
  job.type = AssetType::Pdf;
  job.source = pdf;
  job.text_only = true;
  Result<MediaOutcome> outcome = default_media_runner()->run(job);
  if (!outcome) return std::nullopt;
  return std::move(outcome->pdf_text);
}

}  // namespace tavrin
