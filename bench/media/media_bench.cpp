// Media figures, each beside its anchor measured in the same run:
//  - 12 MP photo JPEG: the full analysis (one decode -> dimensions, thumbnail file, palette)
//    against libvips making a 400 x 400 thumbnail file of the same photo in process
//    (shrink-on-load) and against vipsthumbnail as a whole process;
//  - 4000 x 3000 PNG and a 1200 x 5000 screenshot PNG, the same way;
//  - peak resident memory of one analysis, against the decoded picture's bytes;
//  - SVG drawings (median and worst), a PDF first page and a video frame: reported, with libvips
//    or the ffmpeg tool beside them where they can do the same job.
// Inputs are made here; the real-media corpus (TAVRIN_CORPUS, default /tmp/tavrin-corpus) adds
// a real phone photo and real SVG drawings and PDFs when present.
#include <fcntl.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/jpeg_encoder.hpp"
#include "media/media.hpp"
#include "media/raster_decoder.hpp"

namespace fs = std::filesystem;
using namespace tavrin::media;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_bin_dir;
fs::path g_work;

// Best of `repeats` runs after a warm-up: the machines are shared, and the fastest run is the one
// least disturbed by other work, for both sides alike.
double best_ms(const std::function<void()>& run, int repeats = 9) {
  run();  // warm caches and lazily initialised libraries
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void row(const std::string& what, double ours, const std::string& anchor_name, double anchor,
         const char* unit = "ms") {
  if (anchor > 0) {
    std::printf("%-44s %9.1f %-3s %-26s %9.1f %-3s ratio %.2fx\n", what.c_str(), ours, unit,
                anchor_name.c_str(), anchor, unit, ours / anchor);
  } else {
    std::printf("%-44s %9.1f %-3s %-26s %9s\n", what.c_str(), ours, unit, anchor_name.c_str(),
                "n/a");
  }
}

// Runs a program under /usr/bin/time and returns (wall ms, peak resident KB); -1 on failure.
// (A child forked straight from this large process would report this process's resident size
// as its own peak, since the peak survives exec.)
std::pair<double, long> run_process(const std::vector<std::string>& argv) {
  const std::string rss_file = (g_work / "rss").string();
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  long kb = -1;
  std::ifstream(rss_file) >> kb;
  return {ms, kb};
}

std::pair<double, long> best_process(const std::vector<std::string>& argv, int repeats = 7) {
  run_process(argv);
  double best = 1e300;
  long rss = 0;
  for (int i = 0; i < repeats; ++i) {
    auto [ms, kb] = run_process(argv);
    if (ms < 0) return {-1, -1};
    best = std::min(best, ms);
    rss = std::max(rss, kb);
  }
  return {best, rss};
}

bool vips_thumbnail_file(const fs::path& in, const fs::path& out) {
  VipsImage* thumb = nullptr;
  if (vips_thumbnail(in.c_str(), &thumb, 400, "height", 400, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  int rc = vips_jpegsave(thumb, out.c_str(), "Q", 80, nullptr);
  g_object_unref(thumb);
  if (rc != 0) vips_error_clear();
  return rc == 0;
}

void write_png(const fs::path& path, const Raster& r) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  spng_set_png_file(ctx, f);
  spng_ihdr ihdr{};
  ihdr.width = r.width;
  ihdr.height = r.height;
  ihdr.bit_depth = 8;
  ihdr.color_type =
      r.layout == PixelLayout::Rgba8 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, r.pixels.data(), r.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  std::fclose(f);
}

// A photo-like 4000 x 3000 picture: smooth gradients with fine sensor-like noise.
Raster synthetic_photo() {
  Raster r;
  r.width = 4000;
  r.height = 3000;
  r.layout = PixelLayout::Rgb8;
  r.pixels.resize(r.stride() * r.height);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 128 + 70 * std::sin(x / (260.0 + 40 * c) + y / 410.0) +
                   40 * std::cos((x + 3.0 * y) / (97.0 + 13 * c));
        r.pixels[(std::size_t{y} * r.width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(v + noise(rng), 0.0, 255.0));
      }
    }
  }
  return r;
}

// A 1200 x 5000 capture of a web page: flat panels, rules and lines of "text".
Raster synthetic_screenshot() {
  Raster r;
  r.width = 1200;
  r.height = 5000;
  r.layout = PixelLayout::Rgba8;
  r.pixels.assign(r.stride() * r.height, 255);
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const bool panel = (y / 700) % 2 == 1;
    const bool text_line = (y % 24) >= 6 && (y % 24) < 18;
    std::uint32_t x = 0;
    while (x < r.width) {
      std::uint32_t run = 3 + rng() % 9;
      const bool ink = text_line && x > 80 && x < 1120 && rng() % 3 != 0;
      for (std::uint32_t k = 0; k < run && x < r.width; ++k, ++x) {
        std::uint8_t* p = &r.pixels[(std::size_t{y} * r.width + x) * 4];
        if (ink) {
          p[0] = p[1] = 40;
          p[2] = 60;
        } else if (panel) {
          p[0] = 236;
          p[1] = 240;
          p[2] = 248;
        }
      }
    }
  }
  return r;
}

void picture_rows(const std::string& label, const fs::path& file) {
  fs::path thumbs = g_work / "thumbs";
  double ours = best_ms([&] { analyze_picture(file, thumbs, "bench"); });
  double vips = best_ms([&] { vips_thumbnail_file(file, thumbs / "vips.jpg"); });
  row(label + ": analysis (decode once)", ours, "libvips thumbnail", vips);
  double thumb_only = best_ms([&] { generate_thumbnail(file, thumbs, "bench"); });
  row(label + ": thumbnail only", thumb_only, "libvips thumbnail", vips);
  double decode_only = best_ms([&] { get_image_dimensions(file); });
  row(label + ": full decode only", decode_only, "libvips thumbnail", vips);
  auto [cli_ms, cli_kb] =
      best_process({(g_bin_dir / "media_analyze").string(), thumbs.string(), file.string()});
  auto [vt_ms, vt_kb] = best_process(
      {"vipsthumbnail", file.string(), "-s", "400x400", "-o", (thumbs / "vt.jpg[Q=80]").string()});
  row(label + ": whole process", cli_ms, "vipsthumbnail process", vt_ms);
  row(label + ": process peak RSS", cli_kb / 1024.0, "vipsthumbnail peak RSS", vt_kb / 1024.0,
      "MiB");
}

void memory_row(const fs::path& photo) {
  auto dims = get_image_dimensions(photo);
  if (!dims) return;
  fs::path thumbs = g_work / "thumbs";
  fs::path tiny = g_work / "tiny.jpg";
  auto [base_ms, base_kb] =
      run_process({(g_bin_dir / "media_analyze").string(), thumbs.string(), tiny.string()});
  auto [ms, kb] =
      run_process({(g_bin_dir / "media_analyze").string(), thumbs.string(), photo.string()});
  const double decoded_mib = 3.0 * dims->width * dims->height / 1048576.0;
  const double grown = (kb - base_kb) / 1024.0;
  std::printf("%-44s %9.1f MiB %-26s %9.1f MiB ratio %.2fx\n", "12 MP photo: peak RSS growth",
              grown, "decoded picture bytes", decoded_mib, grown / decoded_mib);
}

std::vector<fs::path> corpus_files(const std::string& ext) {
  const char* env = std::getenv("TAVRIN_CORPUS");
  fs::path root = env ? env : "/tmp/tavrin-corpus";
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

void svg_rows() {
  auto files = corpus_files(".svg");
  fs::path thumbs = g_work / "thumbs";
  if (files.empty()) {
    fs::path f = g_work / "drawing.svg";
    std::ofstream(f) << "<svg xmlns='http://www.w3.org/2000/svg' width='512' height='512'>"
                        "<circle cx='256' cy='256' r='200' fill='teal'/>"
                        "<path d='M10 10 C 200 400, 300 -100, 500 500' stroke='black' "
                        "stroke-width='9' fill='none'/></svg>";
    files.push_back(f);
  }
  std::vector<std::pair<double, double>> times;  // ours, vips
  std::string worst_name;
  double worst = 0, worst_vips = 0;
  for (const auto& f : files) {
    double ours = best_ms([&] { analyze_svg(f, thumbs, "bench"); }, 3);
    double vips = best_ms([&] { vips_thumbnail_file(f, thumbs / "vips.jpg"); }, 3);
    times.push_back({ours, vips});
    if (ours > worst) {
      worst = ours;
      worst_vips = vips;
      worst_name = f.filename().string();
    }
  }
  std::vector<double> a, b;
  for (auto [x, y] : times) {
    a.push_back(x);
    b.push_back(y);
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  row("SVG median of " + std::to_string(files.size()) + " (thumbnail+palette)", a[a.size() / 2],
      "libvips thumbnail median", b[b.size() / 2]);
  row("SVG worst (" + worst_name.substr(0, 22) + ")", worst, "libvips same file", worst_vips);
}

void pdf_rows() {
  fs::path thumbs = g_work / "thumbs";
  std::vector<fs::path> files = corpus_files(".pdf");
  std::vector<double> ours, vips;
  for (const auto& f : files) {
    if (!generate_pdf_thumbnail(f, thumbs, "bench")) continue;
    ours.push_back(best_ms([&] { generate_pdf_thumbnail(f, thumbs, "bench"); }, 3));
    double v = best_ms([&] { vips_thumbnail_file(f, thumbs / "vips.jpg"); }, 3);
    vips.push_back(v);
  }
  if (ours.empty()) {
    std::printf("%-44s (no PDFs: set TAVRIN_CORPUS)\n", "PDF first page");
    return;
  }
  std::sort(ours.begin(), ours.end());
  std::sort(vips.begin(), vips.end());
  row("PDF first page, median of " + std::to_string(ours.size()), ours[ours.size() / 2],
      "libvips (poppler) median", vips[vips.size() / 2]);
  row("PDF first page, worst", ours.back(), "libvips worst", vips.back());
}

void video_rows() {
  fs::path thumbs = g_work / "thumbs";
  fs::path clip = g_work / "clip.mp4";
  std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 "
      "-c:v libx264 -preset veryfast -pix_fmt yuv420p " +
      clip.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("%-44s (ffmpeg not installed)\n", "video frame");
    return;
  }
  double ours = best_ms([&] { generate_video_thumbnail(clip, thumbs, "bench"); });
  auto [ff_ms, ff_kb] = best_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", "1",
                                      "-i", clip.string(), "-frames:v", "1", "-vf", "scale=400:-1",
                                      (thumbs / "ff.jpg").string()});
  row("video frame, 1080p H.264 (in process)", ours, "ffmpeg tool process", ff_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);  // every anchor run decodes afresh, as ours does
  g_bin_dir = fs::canonical("/proc/self/exe").parent_path();
  g_work = fs::temp_directory_path() / ("tavrin-media-bench-" + std::to_string(getpid()));
  fs::create_directories(g_work / "thumbs");

  std::printf("%-44s %13s %-26s %13s\n", "media (best of 9)", "tavrin", "anchor", "anchor");
  // A tiny JPEG: the baseline for peak-memory growth.
  {
    std::vector<std::uint8_t> out;
    std::uint8_t px[3 * 16 * 16] = {};
    encode_jpeg(px, 16, 16, 3, 80, out);
    std::ofstream(g_work / "tiny.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  Raster photo = synthetic_photo();
  {
    std::vector<std::uint8_t> out;
    encode_jpeg(photo.pixels.data(), photo.width, photo.height, 3, 90, out);
    std::ofstream(g_work / "photo.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  }
  fs::path real_photo;
  for (const auto& f : corpus_files(".jpg"))
    if (f.filename() == "IMG_20200827_231612.jpg") real_photo = f;

  if (!real_photo.empty()) {
    picture_rows("12 MP phone photo JPEG", real_photo);
    memory_row(real_photo);
    // The same photo as PNG, so that both anchors decode the very same pixels.
    if (auto decoded = decode_raster(real_photo)) write_png(g_work / "photo.png", *decoded);
  } else {
    write_png(g_work / "photo.png", photo);
  }
  picture_rows("12 MP synthetic photo JPEG", g_work / "photo.jpg");
  if (real_photo.empty()) memory_row(g_work / "photo.jpg");
  picture_rows("4000x3000 PNG", g_work / "photo.png");
  write_png(g_work / "screenshot.png", synthetic_screenshot());
  picture_rows("1200x5000 screenshot PNG", g_work / "screenshot.png");
  svg_rows();
  pdf_rows();
  video_rows();

  std::error_code ec;
  fs::remove_all(g_work, ec);
  vips_shutdown();
  return 0;
}
