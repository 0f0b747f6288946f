// Duplicate figures, each printed beside its anchor measured in the same run, with the ratio:
//   - the difference hash of a picture's thumbnail beside the picture's analysis (decode,
//     thumbnail, palette) it rides on, for a 12 MP and a 1 MP JPEG photo (goal: at most 2 %);
//     the content hash (SHA-256 of the file, from the page cache) beside the same analysis;
//   - the start-up backfill (hashes-only jobs, in process) in files per second, beside reading
//     the same files whole;
//   - the duplicate groups of 100,000 assets (index lookup, exact groups, multi-index near search,
//     the answer's text) beside the plain all-pairs scan for near pairs over the same hashes.
// Fixtures are made here with ImageMagick in a temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "base/content_hash.hpp"
#include "ingest/hash_backfill.hpp"
#include "ingest/in_process_media_runner.hpp"
#include "library/duplicate_groups.hpp"
#include "library/layout.hpp"
#include "media/media.hpp"
#include "media/perceptual_hash.hpp"
#include "media/raster_decoder.hpp"
#include "media/thumbnail_builder.hpp"

namespace tavrin {
namespace {

fs::path g_dir;
constexpr size_t kBackfillFiles = 120;
constexpr size_t kLibrary = 100'000;

void magick(const std::string& args) {
  const std::string cmd = "convert " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

fs::path photo(const std::string& size) { return g_dir / ("photo-" + size + ".jpg"); }

// The thumbnail picture analyze_picture hashes, made once.
media::ThumbnailImage thumbnail_of(const fs::path& file) {
  media::ThumbnailSink sink;
  media::decode_raster_file(file, sink);
  return *sink.take();
}

void BM_AnalyzePicture(benchmark::State& state, const std::string& size) {
  for (auto _ : state)
    benchmark::DoNotOptimize(media::analyze_picture(photo(size), g_dir / "thumbs", "b"));
}
void BM_DifferenceHash(benchmark::State& state, const std::string& size) {
  const media::ThumbnailImage image = thumbnail_of(photo(size));
  for (auto _ : state) benchmark::DoNotOptimize(media::thumbnail_hash(image));
}
void BM_ContentHash(benchmark::State& state, const std::string& size) {
  for (auto _ : state) benchmark::DoNotOptimize(sha256_file_hex(photo(size)));
}

// A library of kBackfillFiles photos with thumbnails and no hashes.
std::shared_ptr<const CatalogView> backfill_library() {
  const LibraryLayout layout(g_dir / "lib");
  fs::create_directories(layout.assets());
  fs::create_directories(layout.thumbnails());
  auto view = std::make_shared<CatalogView>();
  for (size_t i = 0; i < kBackfillFiles; ++i) {
    Asset a;
    a.id = "asset-" + std::to_string(i);
    a.file_name = a.id + ".jpg";
    const fs::path file = layout.asset_file(a.file_name);
    if (!fs::exists(file)) {
      magick(photo("2MP").string() + " -modulate " + std::to_string(80 + i % 40) + " " +
             file.string());
      magick(file.string() + " -resize 400x400 " + layout.thumbnail(a.id).string());
    }
    view->entries.push_back(std::make_shared<CatalogEntry>(std::move(a)));
  }
  return view;
}

void BM_Backfill(benchmark::State& state) {
  auto view = backfill_library();
  auto runner = std::make_shared<InProcessMediaRunner>();
  for (auto _ : state) {
    fs::remove_all(g_dir / "index");
    fs::create_directories(g_dir / "index");
    auto index = std::make_shared<HashIndex>(g_dir / "index");
    HashBackfill::Options options;
    options.threads = 2;
    auto run = HashBackfill::start(index, view, g_dir / "lib", runner, {}, options);
    run->wait();
    if (index->size() != kBackfillFiles) state.SkipWithError("backfill incomplete");
  }
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(kBackfillFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_ReadFiles(benchmark::State& state) {
  auto view = backfill_library();
  const LibraryLayout layout(g_dir / "lib");
  for (auto _ : state)
    for (size_t i = 0; i < view->size(); ++i)
      benchmark::DoNotOptimize(read_file(layout.asset_file(view->asset(i).file_name)));
  state.counters["files/s"] = benchmark::Counter(
      static_cast<double>(kBackfillFiles) * state.iterations(), benchmark::Counter::kIsRate);
}

std::string uuid_text(size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", i, i * 7919);
  return buf;
}

// 100,000 assets: clusters of near copies (1 to 4 bits apart), some exact copies, the rest
// unrelated.
struct Library {
  std::vector<std::string> ids;
  std::shared_ptr<HashIndex> index;
  std::vector<uint64_t> distinct;
};
const Library& big_library() {
  static Library lib = [] {
    Library l;
    fs::create_directories(g_dir / "big");
    // Never written: the writer waits an hour and the folder goes with the fixtures.
    l.index = std::make_shared<HashIndex>(g_dir / "big", std::chrono::hours(1));
    std::mt19937_64 rng(7);
    uint64_t last = 0;
    for (size_t i = 0; i < kLibrary; ++i) {
      uint64_t p = rng();
      std::string content = sha256_hex(std::to_string(i));
      if (i % 20 == 1) {
        p = last;
        for (int b = 1 + static_cast<int>(rng() % 4); b > 0; --b) p ^= 1ull << (rng() % 64);
      } else if (i % 50 == 2) {
        p = last;
        content = l.index->get(l.ids.back())->content_hash;
      }
      last = p;
      l.ids.push_back(uuid_text(i));
      l.index->put(l.ids.back(), AssetHashes{content, p});
    }
    std::vector<uint64_t> all;
    for (const auto& id : l.ids) all.push_back(*l.index->get(id)->perceptual_hash);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    l.distinct = std::move(all);
    return l;
  }();
  return lib;
}

void BM_DuplicateGroups100k(benchmark::State& state) {
  const Library& lib = big_library();
  std::vector<std::string_view> ids(lib.ids.begin(), lib.ids.end());
  size_t groups = 0;
  for (auto _ : state) {
    auto entries = lib.index->lookup(ids);
    auto found = find_duplicate_groups(entries);
    std::string out;
    for (const auto& g : found)
      for (size_t m : g.members) out += lib.ids[m];
    groups = found.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["groups"] = static_cast<double>(groups);
}
void BM_PlainNearScan100k(benchmark::State& state) {
  const Library& lib = big_library();
  for (auto _ : state) {
    size_t pairs = 0;
    const auto& h = lib.distinct;
    for (size_t i = 0; i < h.size(); ++i)
      for (size_t j = i + 1; j < h.size(); ++j)
        pairs += std::popcount(h[i] ^ h[j]) <= kNearDuplicateThreshold;
    benchmark::DoNotOptimize(pairs);
  }
}

// Records each benchmark's time per iteration (ms) for the comparison table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      if (name.ends_with("/real_time")) name.resize(name.size() - 10);
      if (name.ends_with("/iterations:1")) name.resize(name.size() - 13);
      ms[name] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond  ? 1e-3
                                            : r.time_unit == benchmark::kNanosecond ? 1e-6
                                            : r.time_unit == benchmark::kSecond     ? 1e3
                                                                                    : 1.0);
      auto it = r.counters.find("files/s");
      if (it != r.counters.end()) rate[name] = it->second;
    }
  }
};

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  char tmpl[] = "/tmp/tavrin-dup-bench-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  fs::create_directories(g_dir / "thumbs");
  std::printf("making fixtures in %s\n", g_dir.c_str());
  magick(
      "-size 800x600 -seed 9 plasma:fractal -resize 4000x3000! -attenuate 0.4 +noise Gaussian "
      "-quality 90 " +
      photo("12MP").string());
  magick(photo("12MP").string() + " -resize 1224x816 -quality 90 " + photo("1MP").string());
  magick(photo("12MP").string() + " -resize 1732x1155 -quality 90 " + photo("2MP").string());

  for (std::string size : {"12MP", "1MP"}) {
    benchmark::RegisterBenchmark(("analyze_picture/" + size).c_str(), BM_AnalyzePicture, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("difference_hash/" + size).c_str(), BM_DifferenceHash, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("content_hash/" + size).c_str(), BM_ContentHash, size)
        ->Unit(benchmark::kMillisecond);
  }
  // The backfill works on threads of its own: its rate is per second of real time.
  benchmark::RegisterBenchmark("backfill", BM_Backfill)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("read_files", BM_ReadFiles)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("duplicate_groups/100k", BM_DuplicateGroups100k)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("plain_near_scan/100k", BM_PlainNearScan100k)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);

  auto line = [&](const std::string& ours, const std::string& anchor) {
    if (!rec.ms.count(ours) || !rec.ms.count(anchor)) return;
    std::printf("%-24s %10.3f ms   %-24s %10.3f ms   ratio %.4f (%.2f %%)\n", ours.c_str(),
                rec.ms[ours], anchor.c_str(), rec.ms[anchor], rec.ms[ours] / rec.ms[anchor],
                100.0 * rec.ms[ours] / rec.ms[anchor]);
  };
  std::printf("\n");
  for (std::string size : {"12MP", "1MP"}) {
    line("difference_hash/" + size, "analyze_picture/" + size);
    line("content_hash/" + size, "analyze_picture/" + size);
  }
  if (rec.rate.count("backfill") && rec.rate.count("read_files"))
    std::printf("%-24s %10.0f files/s %-21s %10.0f files/s ratio %.3f\n", "backfill (in process)",
                rec.rate["backfill"], "read the files", rec.rate["read_files"],
                rec.rate["backfill"] / rec.rate["read_files"]);
  line("duplicate_groups/100k", "plain_near_scan/100k");
  (void)big_library().index->flush();  // so that nothing is left to write after the folder goes
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
