// media_analyze: the decode-once picture analysis as a whole process, for timing and peak memory
// beside vipsthumbnail. Prints "WxH thumb palette" per file.
#include <cstdio>
#include <filesystem>

#include "media/media.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: media_analyze THUMBNAIL-DIR FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    auto a = tavrin::media::analyze_picture(argv[i], argv[1], "cli");
    if (!a.dimensions || !a.thumbnail) {
      status = 1;
      continue;
    }
    std::printf("%ux%u %ux%u %zu\n", a.dimensions->width, a.dimensions->height, a.thumbnail->width,
                a.thumbnail->height, a.palette.size());
  }
  return status;
}
