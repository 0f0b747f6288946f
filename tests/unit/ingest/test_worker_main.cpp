// A media worker for tests: the job's id says how the job behaves.
//   echo   answers width = length of the source path, height = the worker's pid, palette {id}
//   slow   like echo after 300 ms
//   crash  dies of SIGSEGV          hang   never answers       exit3  ends with status 3
//   hog    allocates 1 GiB          throw  throws "boom"
//   real   runs the real media step
//   linger writes its pid to <thumbnails_dir>/started, waits for <thumbnails_dir>/go to appear,
//          then writes <thumbnails_dir>/late_thumb.jpg, as a job still at work would
// With --own-pool <dir> instead, the helper plays a program: it runs a linger job for <dir> in a
// pool of its own, and waits for it.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ingest/media_worker.hpp"

namespace {

tavrin::MediaOutcome behave(const tavrin::MediaJob& job) {
  const std::string& id = job.id;
  if (id == "crash") {
    ::signal(SIGSEGV, SIG_DFL);  // past any sanitizer handler: a plain crash
    ::raise(SIGSEGV);
  }
  if (id == "hang") {
    for (;;) ::pause();
  }
  if (id == "exit3") ::_exit(3);
  if (id == "throw") throw std::runtime_error("boom");
  if (id == "hog") {
    std::vector<char> big(size_t{1} << 30);
    std::memset(big.data(), 1, big.size());
    tavrin::MediaOutcome out;
    out.width = static_cast<uint32_t>(big[12345]);
    return out;
  }
  if (id == "real") return tavrin::run_media_job(job);
  if (id == "linger") {
    std::ofstream(job.thumbnails_dir / "started.tmp") << ::getpid();
    std::filesystem::rename(job.thumbnails_dir / "started.tmp", job.thumbnails_dir / "started");
    while (!std::filesystem::exists(job.thumbnails_dir / "go"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(job.thumbnails_dir / "late_thumb.jpg") << "late";
  }
  if (id == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tavrin::MediaOutcome out;
  out.width = static_cast<uint32_t>(job.source.native().size());
  out.height = static_cast<uint32_t>(::getpid());
  out.palette = std::vector<std::string>{id};
  out.thumbnail_written = job.website;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--media-worker") == 0)
    tavrin::media_worker_main(argc, argv, behave);
  if (argc > 2 && std::strcmp(argv[1], "--own-pool") == 0) {
    tavrin::MediaWorkerPool::Options options;
    options.executable = "/proc/self/exe";
    tavrin::MediaWorkerPool pool(options);
    tavrin::MediaJob job{tavrin::AssetType::Image, false, "/inbox/a.png", argv[2], "linger"};
    return pool.run(job) ? 0 : 1;
  }
  return 2;
}
