// MediaRunner: where the processor's media step runs. The program runs it in media worker
// processes (MediaWorkerPool, media_worker.hpp) so that a decoder crashing, hanging or allocating
// without bound on a hostile file cannot take the library down; tests may run it in process or
// substitute their own.
//
// Thread-safety: run() may be called from several threads at once; the process-wide default may
// be read and replaced from any thread.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "ingest/media_job.hpp"

namespace tavrin {

class MediaRunner {
 public:
  virtual ~MediaRunner() = default;
  // Blocking. The job's outcome, or an error when the media step ended abnormally (the worker
  // crashed, was killed or ran out of time). An error means the file must not be recorded.
  virtual Result<MediaOutcome> run(const MediaJob& job) = 0;
};

// The media worker program: tavrin-media-worker beside this executable (the build folder) or in
// ../libexec/tavrin from it (installed); the first of them that can be run, else the first.
fs::path media_worker_executable();

// The runner the file processor uses. Unless replaced, a MediaWorkerPool running the media worker
// program (media_worker_executable) in its worker mode, with limits from the environment
// (media_worker.hpp), created on first use.
std::shared_ptr<MediaRunner> default_media_runner();
void set_default_media_runner(std::shared_ptr<MediaRunner> runner);

// The title and words of a stored PDF, read by a text-only job on the default runner. Blocking. No
// result when the document cannot be read or the media step ended abnormally.
std::optional<media::PdfText> read_pdf_text_with_default_runner(const fs::path& pdf);

}  // namespace tavrin
