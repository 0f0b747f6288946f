// InProcessMediaRunner: the media step on the calling thread, without a worker, for tests and
// benchmarks. It needs the tavrin_media_job library (run_media_job), which the main program
// does not link; that is why it is not beside MediaRunner.
//
// Thread-safety: run() may be called from several threads at once.
#pragma once

#include "ingest/media_job.hpp"
#include "ingest/media_runner.hpp"

namespace tavrin {

class InProcessMediaRunner final : public MediaRunner {
 public:
  Result<MediaOutcome> run(const MediaJob& job) override { return run_media_job(job); }
};

}  // namespace tavrin
