// "More like this" at 100,000 assets with 768-dimensional vectors: find_similar (the asset's own
// vector as the query, ranking, the asset left out, the hits joined with their catalog records),
// limits 20 and 200.
//
// The catalog's ids are indexed by the first call for a catalog version; that call is measured
// once on its own.
//
// Anchor: one pass over the same vectors in one flat array, each read once for its dot product
// with the query — what any full scan must pay.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "library/similar.hpp"
#include "library/vector_math.hpp"
#include "themed_vectors.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kCount = 100'000;
constexpr size_t kDim = 768;
constexpr int kRounds = 15;

}  // namespace

int main() {
  // Vectors around 64 themes, as a library of a few subjects has: the asset's theme gives about
  // 1,500 hits above the threshold to rank.
  bench::ThemedVectors vectors(kDim);
  std::string dir = "/tmp/tavrin-similar-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::vector<float> flat(kCount * kDim);
  // The store must not write 1.4 GB of text during the run: its writer waits an hour.
  auto* store = new EmbeddingStore(dir, EmbeddingStore::Options{std::chrono::hours(1)});
  auto view = std::make_shared<CatalogView>();
  view->entries.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    std::vector<float> v = vectors.make(i);
    std::copy(v.begin(), v.end(), flat.begin() + static_cast<ptrdiff_t>(i * kDim));
    Asset a;
    a.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    a.file_name = a.id + ".jpg";
    a.page_title = "picture " + std::to_string(i);
    a.tags = {"sea", "boat", "harbour"};
    store->set(a.id, std::move(v));
    view->entries.push_back(std::make_shared<const CatalogEntry>(std::move(a)));
  }
  const std::string probe = view->entries[kCount / 2]->asset.id;  // theme 16
  const std::shared_ptr<const CatalogView> catalog = view;
  const float* query = flat.data() + (kCount / 2) * kDim;

  std::vector<float> scores(kCount);
  // The first call for a catalog version also indexes the catalog's ids.
  auto f0 = Clock::now();
  for (size_t i = 0; i < kCount; ++i) scores[i] = dot(query, flat.data() + i * kDim, kDim);
  auto f1 = Clock::now();
  SimilarResult first = find_similar(*store, catalog, probe, 20);
  auto f2 = Clock::now();
  const double first_anchor = std::chrono::duration<double, std::milli>(f1 - f0).count();
  const double first_ms = std::chrono::duration<double, std::milli>(f2 - f1).count();

  std::vector<double> anchor_ms, similar20_ms, similar200_ms;
  size_t n20 = 0, n200 = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kCount; ++i) scores[i] = dot(query, flat.data() + i * kDim, kDim);
    auto t1 = Clock::now();
    SimilarResult a = find_similar(*store, catalog, probe, 20);
    auto t2 = Clock::now();
    SimilarResult b = find_similar(*store, catalog, probe, 200);
    auto t3 = Clock::now();
    n20 = std::get<std::vector<SimilarAsset>>(a).size();
    n200 = std::get<std::vector<SimilarAsset>>(b).size();
    anchor_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    similar20_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    similar200_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  float checksum = 0;
  for (float s : scores) checksum += s;

  const double anchor = bench::median(anchor_ms);
  for (auto [limit, ms, n] : {std::tuple{20, bench::median(similar20_ms), n20},
                              std::tuple{200, bench::median(similar200_ms), n200}}) {
    std::printf(
        "similar 100k x 768, limit %d: %.2f ms   anchor (one pass over the vectors): %.2f ms   "
        "ratio %.2fx (goal <= 1.5x)   [%zu results, checksum %.1f]\n",
        limit, ms, anchor, ms / anchor, n, static_cast<double>(checksum));
  }
  std::printf(
      "similar, first call after a catalog change (indexes 100k ids), limit 20: %.2f ms   anchor: "
      "%.2f ms   ratio %.2fx   [%zu results]\n",
      first_ms, first_anchor, first_ms / first_anchor,
      std::get<std::vector<SimilarAsset>>(first).size());
  std::fflush(stdout);
  // Skip the store's final write of 1.4 GB of text.
  fs::remove_all(dir);
  std::_Exit(0);
}
