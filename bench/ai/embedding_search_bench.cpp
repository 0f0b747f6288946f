// Embedding search and memory: 100,000 vectors of 768 dimensions, one query, limit 50.
//
// Anchor: a plain loop over the same vectors in one flat array that reads each vector once and
// computes its dot product with the query — the memory-bandwidth floor of any full scan.
// Memory: the resident size the store adds for those vectors, against their raw 307.2 MB.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "library/embedding_store.hpp"
#include "library/vector_math.hpp"
#include "themed_vectors.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kCount = 100'000;
constexpr size_t kDim = 768;
constexpr int kRounds = 15;

double resident_mb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f) std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

int main() {
  // Vectors around 64 themes, so that a query near one theme has many hits above the threshold
  // (about 1,500) and the ranking does real work.
  bench::ThemedVectors vectors(kDim);
  auto make = [&](size_t theme) { return vectors.make(theme); };

  std::string dir = "/tmp/tavrin-search-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::vector<float> flat(kCount * kDim);  // the anchor's copy, resident before measuring
  std::fill(flat.begin(), flat.end(), 1.0f);
  // The store must not write 1.4 GB of text during the run: its writer waits an hour.
  auto* store = new EmbeddingStore(dir, EmbeddingStore::Options{std::chrono::hours(1)});
  double rss_empty = resident_mb();
  for (size_t i = 0; i < kCount; ++i) {
    auto v = make(i);
    std::copy(v.begin(), v.end(), flat.begin() + static_cast<ptrdiff_t>(i * kDim));
    store->set("00000000-0000-4000-8000-" + std::to_string(100000000000 + i), std::move(v));
  }
  double store_mb = resident_mb() - rss_empty;

  std::vector<float> query = make(0);
  std::vector<float> scores(kCount);
  std::vector<double> anchor_ms, search_ms;
  size_t hits = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kCount; ++i) scores[i] = dot(query.data(), flat.data() + i * kDim, kDim);
    auto t1 = Clock::now();
    auto found = store->search(query, 50);
    auto t2 = Clock::now();
    hits = found.size();
    anchor_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    search_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  float checksum = 0;
  for (float s : scores) checksum += s;

  double a = bench::median(anchor_ms), s = bench::median(search_ms);
  std::printf(
      "search 100k x 768, limit 50: %.2f ms   anchor (plain dot-product scan): %.2f ms   "
      "ratio %.2fx (goal <= 1.5x)   [%zu hits, checksum %.1f]\n",
      s, a, s / a, hits, static_cast<double>(checksum));
  double raw = static_cast<double>(kCount * kDim * sizeof(float)) / 1e6;
  std::printf(
      "memory of the store for 100k x 768: %.1f MB   raw vectors: %.1f MB   ratio %.3fx "
      "(goal <= 1.1x)\n",
      store_mb, raw, store_mb / raw);
  std::fflush(stdout);
  // Skip the store's final write of 1.4 GB of text.
  fs::remove_all(dir);
  std::_Exit(0);
}
