// The media worker: a child process (the tavrin-media-worker program, or a test's own) that
// runs media jobs, one at a time, behind a pipe. MediaWorkerPool is the parent's side;
// media_worker_main is the child's.
//
// Isolation: each worker runs with an address-space limit (2 GiB by default) and every job with a
// time limit (60 s by default). A worker that crashes, is killed, runs out of memory or out of
// time fails that job with a message saying so ("media worker crashed (signal 11)", "media worker
// timed out after 60 s") and is replaced by a fresh one for the next job; the program itself is
// never harmed. Workers are reused across jobs (a decoder's scratch memory stays warm) and end on
// their own after a spell of idleness. A worker also ends the moment its parent goes away (its
// request pipe hangs up), in the middle of a job too, so that nothing of a killed program's work
// is written after it has been started again.
//
// Under a sanitizer the address space cannot be limited (the sanitizer reserves terabytes);
// the worker then gets the sanitizer's own per-allocation limit, and an allocation past it ends
// the worker as a crash.
//
// Wire protocol on the child's fds 3 (requests) and 4 (replies): frames of a u32 little-endian
// length and that many bytes. The worker first sends "R" (ready); then for each request frame
// (an encoded MediaJob) it answers "O" + an encoded MediaOutcome, or "E" + a message when the job
// threw.
//
// Thread-safety: a MediaWorkerPool may be used from any number of threads at once; each run()
// gets a worker of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ingest/media_runner.hpp"

namespace tavrin {

struct MediaWorkerLimits {
  uint64_t memory_mib = 2048;                 // address space of a worker
  std::chrono::milliseconds timeout{60'000};  // per job
};

// The defaults, overridden by TAVRIN_MEDIA_WORKER_MEMORY_MIB (whole MiB) and
// TAVRIN_MEDIA_WORKER_TIMEOUT_SECS (seconds, fractions allowed) when they hold a positive number.
MediaWorkerLimits media_worker_limits_from_env();

class MediaWorkerPool final : public MediaRunner {
 public:
  struct Options {
    fs::path executable = "/proc/self/exe";
    std::vector<std::string> args = {"--media-worker"};  // the worker-mode flag of `executable`
    MediaWorkerLimits limits;
    size_t max_idle = 2;                          // idle workers kept for reuse
    std::chrono::milliseconds idle_exit{30'000};  // an idle worker ends itself after this
    std::chrono::milliseconds start_timeout{30'000};
  };

  explicit MediaWorkerPool(Options options);
  ~MediaWorkerPool() override;  // ends every idle worker and waits for it

  Result<MediaOutcome> run(const MediaJob& job) override;

  // For tests and benchmarks: process ids of the idle workers.
  std::vector<pid_t> idle_workers() const;

 private:
  struct Worker {
    pid_t pid = -1;
    int to_child = -1;    // requests
    int from_child = -1;  // replies
  };
  enum class Attempt { Done, Retry };

  Result<Worker> spawn();
  // Waits for a new worker's ready message; on failure the worker is killed and reaped.
  Status await_greeting(Worker& w);
  Attempt run_once(Worker& w, const MediaJob& job, Result<MediaOutcome>& out);
  static int reap(pid_t pid);
  std::string describe_end(int wait_status) const;
  void release(Worker w);  // keep for reuse or end it
  static void close_worker(Worker& w);
  static void kill_and_reap(Worker& w);

  Options options_;
  mutable std::mutex mu_;
  std::vector<Worker> idle_;
};

// The child side. Reads its settings from the arguments that follow the worker-mode flag
// (--memory-mib=N --timeout-ms=N --idle-ms=N), applies the memory limit, then serves jobs with
// `run` until its request pipe closes or it has been idle too long. Never returns; ends the
// process with _exit. REQUIRES: called first thing in main, before any thread is started.
[[noreturn]] void media_worker_main(int argc, char** argv,
                                    const std::function<MediaOutcome(const MediaJob&)>& run);

// Exit statuses by which a worker tells its parent why it ended.
inline constexpr int kWorkerIdleExit = 70;         // idle too long; the last request was never read
inline constexpr int kWorkerOutOfMemoryExit = 71;  // an allocation failed
inline constexpr int kWorkerBadRequestExit = 72;   // a frame it could not read

}  // namespace tavrin
