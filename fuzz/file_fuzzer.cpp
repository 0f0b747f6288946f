// Fuzzes a whole-file media function (FUZZ_KIND: SVG, PDF or VIDEO): each input is written to a
// temporary file, handed to the function, and the thumbnail it may write is removed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "media/media.hpp"

using namespace tavrin::media;

namespace {

#define SVG 1
#define PDF 2
#define VIDEO 3

#if FUZZ_KIND == SVG
constexpr const char* kName = "input.svg";
#elif FUZZ_KIND == PDF
constexpr const char* kName = "input.pdf";
#else
constexpr const char* kName = "input.mp4";
#endif

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string base = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) std::abort();
    return std::filesystem::path(base);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = work_dir();
  const auto input = dir / kName;
  std::FILE* f = std::fopen(input.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
#if FUZZ_KIND == SVG
  if (auto r = analyze_svg(input, dir, "t")) (void)r->palette.size();
#elif FUZZ_KIND == PDF
  (void)analyze_pdf(input, dir, "t");
#else
  (void)generate_video_thumbnail(input, dir, "t");
#endif
  std::error_code ec;
  std::filesystem::remove(thumbnail_path(dir, "t"), ec);
  return 0;
}
