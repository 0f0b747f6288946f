// media_corpus: runs every media function over the files named on the command line and prints
// one line per file. Used by scripts/run-corpus under ASan and UBSan: a crash, a sanitizer
// report, a leak or a hang fails the run; so does a decode-once analysis that disagrees with the
// separate calls. Not a unit test (the corpus is large and installed separately).
#include <cstdio>
#include <filesystem>
#include <string>

#include "media/media.hpp"

using namespace tavrin::media;

namespace {

std::string show(const std::optional<Size>& s) {
  return s ? std::to_string(s->width) + "x" + std::to_string(s->height) : "-";
}

std::string show(const std::vector<std::string>& palette) {
  std::string out;
  for (const auto& c : palette) out += (out.empty() ? "" : ",") + c;
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: media_corpus THUMBNAIL-DIR FILE...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  int mismatches = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    auto dims = get_image_dimensions(file);
    auto thumb = generate_thumbnail(file, out, "separate");
    auto site = generate_website_thumbnail(file, out, "website");
    auto palette = extract_dominant_colors(file, kPaletteSize);
    auto once = analyze_picture(file, out, "once", false, kPaletteSize);
    // Palettes may order equal counts differently; these decoders and sorting are deterministic.
    if (once.dimensions != dims || once.thumbnail != thumb || once.palette != palette) {
      std::printf("MISMATCH %s\n", file.c_str());
      ++mismatches;
    }
    auto svg = analyze_svg(file, out, "svg");
    auto pdf = generate_pdf_thumbnail(file, out, "pdf");
    auto video = generate_video_thumbnail(file, out, "video");
    std::printf(
        "%s dims=%s thumb=%s website=%s palette=%s svg=%s pdf=%s video=%s\n", file.c_str(),
        show(dims).c_str(), show(thumb).c_str(), show(site).c_str(), show(palette).c_str(),
        svg ? (show(svg->dimensions) + "/" + show(svg->thumbnail) + "/" + show(svg->palette))
                  .c_str()
            : "-",
        show(pdf).c_str(), show(video).c_str());
    std::fflush(stdout);
  }
  return mismatches == 0 ? 0 : 1;
}
