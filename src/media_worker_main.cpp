// Entry point of tavrin-media-worker: the process in which Tavrin decodes media files
// (ingest/media_worker.hpp). It is a program of its own, beside tavrin, so that only it loads the
// decoders' libraries (images, drawings, PDFs, videos) and the main program starts without them.
// It serves media jobs on the pipes its parent hands it and never starts the runtime, logging or
// the shell.
#include <cstdio>
#include <cstring>

#include "ingest/media_job.hpp"
#include "ingest/media_worker.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--media-worker") == 0)
    tavrin::media_worker_main(argc, argv, tavrin::run_media_job);
  std::fputs(
      "tavrin-media-worker is started by tavrin to decode media files; it is not run by hand\n",
      stderr);
  return 2;
}
