// Ingestion figures, each beside its anchor measured in the same run:
//
//  burst     200 photos of 12 megapixels copied into a watched inbox at once, until all 200 are
//            in the catalog. Anchor: the sum of the media step (decode once: dimensions,
//            thumbnail, palette) over the same files, called directly in this process. Goal:
//            burst <= 1.15 x anchor + 0.5 s.
//  worker    the media step through a warm media worker versus the same step in process, per
//            file. Goal: at most 5 ms more.
//
// The media worker is tavrin-media-worker beside the program that TAVRIN_BIN names
// (scripts/run-benchmarks sets it).
// Options: --files N (200), --distinct N (8 different pictures, copied round-robin).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "state/state.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "ingest/in_process_media_runner.hpp"
#include "ingest/inbox_watcher.hpp"
#include "ingest/media_runner.hpp"
#include "ingest/media_worker.hpp"
#include "media/jpeg_encoder.hpp"
#include "media/media.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A photo-like 4000 x 3000 picture: smooth gradients, texture and sensor noise, so the JPEG has
// the size and entropy of a real photograph.
std::vector<uint8_t> photo_pixels(uint32_t w, uint32_t h, unsigned seed) {
  std::vector<uint8_t> px(size_t{w} * h * 3);
  uint32_t rng = 2463534242u ^ (seed * 7919u);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      double fx = double(x) / w, fy = double(y) / h;
      double tex = 20 * std::sin(fx * 40 + seed) * std::cos(fy * 30 - seed);
      int noise = int(rng % 17) - 8;
      size_t i = (size_t{y} * w + x) * 3;
      px[i] = uint8_t(std::clamp(int(200 * fx + 30 * seed % 50 + tex) + noise, 0, 255));
      px[i + 1] = uint8_t(std::clamp(int(180 * fy + tex) + noise, 0, 255));
      px[i + 2] =
          uint8_t(std::clamp(int(120 + 100 * std::sin(fx * fy * 6 + seed)) + noise, 0, 255));
    }
  }
  return px;
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

size_t catalogued(CatalogStore& store) { return store.read_sync().assets.size(); }

}  // namespace

int main(int argc, char** argv) {
  int files = 200, distinct = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--distinct")) distinct = std::atoi(argv[i + 1]);
  }
  const char* bin = std::getenv("TAVRIN_BIN");
  if (!bin || !fs::exists(bin)) {
    std::fprintf(stderr, "ingest_bench: set TAVRIN_BIN to the tavrin executable\n");
    return 2;
  }
  Runtime runtime;
  char tmpl[] = "/tmp/tavrin-ingest-bench-XXXXXX";
  fs::path work = ::mkdtemp(tmpl);
  fs::path staging = work / "staging", anchor_thumbs = work / "anchor-thumbs";
  fs::create_directories(staging);
  fs::create_directories(anchor_thumbs);

  // Fixtures.
  std::vector<fs::path> sources;
  for (int k = 0; k < distinct; ++k) {
    auto px = photo_pixels(4000, 3000, unsigned(k + 1));
    std::vector<uint8_t> jpeg;
    media::encode_jpeg(px.data(), 4000, 3000, 3, 90, jpeg);
    fs::path p = staging / ("source-" + std::to_string(k) + ".jpg");
    write_bytes(p, jpeg);
    sources.push_back(p);
  }
  std::vector<fs::path> photos;
  for (int i = 0; i < files; ++i) {
    fs::path p = staging / ("photo-" + std::to_string(i) + ".jpg");
    fs::copy_file(sources[i % distinct], p, fs::copy_options::overwrite_existing);
    photos.push_back(p);
  }
  std::printf("fixtures: %d JPEGs of 4000x3000 (%d distinct, %.1f MB each)\n", files, distinct,
              double(fs::file_size(sources[0])) / 1e6);

  // Anchor: the media step called directly, once per file; measured before and after the burst
  // and averaged, so that a change in the machine's load during the run biases neither side.
  auto media_steps = [&]() -> double {
    double sum = 0;
    for (const auto& p : photos) {
      auto t0 = Clock::now();
      auto a = media::analyze_picture(p, anchor_thumbs, uuid_v4());
      sum += seconds(Clock::now() - t0);
      if (!a.dimensions || !a.thumbnail) {
        std::fprintf(stderr, "ingest_bench: the media step failed on %s\n", p.c_str());
        std::exit(1);
      }
    }
    return sum;
  };
  double anchor_before = media_steps();

  // Burst through the real watcher, processor and media worker.
  MediaWorkerPool::Options options;
  // The worker program lies beside the program.
  options.executable = fs::path(bin).parent_path() / "tavrin-media-worker";
  auto pool = std::make_shared<MediaWorkerPool>(options);
  set_default_media_runner(pool);
  fs::path root = work / "library";
  ensure_directories_sync(root);
  TavrinConfig config;
  config.root_path = root.string();
  auto store = std::make_shared<CatalogStore>(root);
  auto state = std::make_shared<AppState>(config, store, nullptr);
  auto watcher = InboxWatcher::start(root / "inbox", root.string(), state);
  if (!watcher) {
    std::fprintf(stderr, "ingest_bench: %s\n", watcher.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the empty scan is done
  auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) fs::copy_file(photos[i], root / "inbox" / photos[i].filename());
  auto copied = Clock::now();
  while (catalogued(*store) < size_t(files))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double burst = seconds(Clock::now() - t0);
  double anchor_after = media_steps();
  double anchor = (anchor_before + anchor_after) / 2;
  std::printf("anchor: media step summed over the %d files %.2f s before the burst, %.2f s after\n",
              files, anchor_before, anchor_after);
  double goal = 1.15 * anchor + 0.5;
  std::printf(
      "burst: %d files in %.2f s (copying %.2f s); anchor (media step in process, summed) "
      "%.2f s; ratio %.3f; goal <= %.2f s: %s\n",
      files, burst, seconds(copied - t0), anchor, burst / anchor, goal,
      burst <= goal ? "met" : "MISSED");
  watcher->reset();

  // Where the burst's time beyond the media step goes: the catalog store's own writes (one
  // durable rewrite of a growing catalog per file), measured alone on a fresh library.
  fs::path other = work / "catalog-only";
  fs::create_directories(other);
  CatalogStore lone(other);
  auto catalog_all = [&]() -> Task<double> {
    double spent = 0;
    for (const auto& asset : store->read_sync().assets) {
      auto t = Clock::now();
      auto add = lone.add_asset(asset);
      (void)co_await std::move(add);
      spent += seconds(Clock::now() - t);
    }
    co_return spent;
  };
  double catalog_time = run_sync(catalog_all());
  std::printf(
      "burst breakdown: settling 0.50 s + media step %.2f s + catalog writes %.2f s = "
      "%.2f s; the rest (worker hand-offs, moves, sidecar and size reads) %.2f s\n",
      anchor, catalog_time, 0.5 + anchor + catalog_time, burst - 0.5 - anchor - catalog_time);

  // Worker overhead per file on a small and on a 12 MP picture, interleaved so both paths see
  // the same machine.
  fs::path small = staging / "small.jpg";
  {
    auto px = photo_pixels(640, 480, 3);
    std::vector<uint8_t> jpeg;
    media::encode_jpeg(px.data(), 640, 480, 3, 90, jpeg);
    write_bytes(small, jpeg);
  }
  InProcessMediaRunner local;
  for (const auto& [label, file, rounds] :
       {std::tuple{"640x480", small, 200}, std::tuple{"4000x3000", photos[0], 30}}) {
    std::vector<double> in_process, worker;
    for (int i = 0; i < rounds; ++i) {
      MediaJob job{AssetType::Image, false, file, anchor_thumbs, "overhead"};
      auto a = Clock::now();
      (void)local.run(job);
      auto b = Clock::now();
      auto r = pool->run(job);
      auto c = Clock::now();
      if (!r) {
        std::fprintf(stderr, "ingest_bench: %s\n", r.error().message.c_str());
        return 1;
      }
      in_process.push_back(seconds(b - a) * 1e3);
      worker.push_back(seconds(c - b) * 1e3);
    }
    double mi = median(in_process), mw = median(worker);
    std::printf(
        "worker %s: %.2f ms per file through the worker; anchor in process %.2f ms; "
        "ratio %.3f; overhead %.2f ms (goal <= 5 ms: %s)\n",
        label, mw, mi, mw / mi, mw - mi, mw - mi <= 5 ? "met" : "MISSED");
  }

  set_default_media_runner(nullptr);
  pool.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  runtime.shutdown();
  return 0;
}
