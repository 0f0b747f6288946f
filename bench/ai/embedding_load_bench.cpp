// Reading embeddings.json at start-up: 100,000 vectors of 768 dimensions (TAVRIN_BENCH_VECTORS
// sets the count), written by the store itself, read warm from the page cache.
//
// Anchor: reading the same bytes into memory with read(2), as `cat` does — the floor of any
// reader. Figures: the fast reader and the general reader handing each vector to a sink that
// drops it, and the store's whole load (the fast reader and the vectors put in place).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "library/embedding_fast_read.hpp"
#include "library/embedding_file.hpp"
#include "library/embedding_store.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDim = 768;
constexpr int kRounds = 3;

template <typename F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

size_t read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

void row(const char* name, double ms, double anchor) {
  std::printf("%-40s %10.1f ms %10.1f ms %7.2fx\n", name, ms, anchor, ms / anchor);
}

}  // namespace

int main() {
  size_t count = 100'000;
  if (const char* n = std::getenv("TAVRIN_BENCH_VECTORS")) count = std::strtoul(n, nullptr, 10);
  fs::path dir = "/tmp/tavrin-load-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  {
    EmbeddingStore store(dir, EmbeddingStore::Options{std::chrono::hours(1)});
    std::mt19937 rnd(11);
    std::normal_distribution<float> g;
    for (size_t i = 0; i < count; ++i) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = g(rnd);
      store.set("00000000-0000-4000-8000-" + std::to_string(100000000000 + i), std::move(v));
    }
    if (!store.check_model("nomic-embed-text")) std::abort();
  }
  const fs::path file = dir / "embeddings.json";
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  (void)read_whole(file);  // warm

  size_t seen = 0;
  VectorSink drop = [&](std::string, std::vector<float> v, std::string&) {
    seen += v.size();
    return true;
  };
  double anchor = best_ms([&] { (void)read_whole(file); });
  std::printf("embeddings.json: %zu vectors x %zu, %.0f MB\n", count, kDim, mb);
  std::printf("%-40s %13s %13s %8s\n", "reading embeddings.json", "tavrin", "read(2)", "ratio");
  double fast = best_ms([&] {
    if (!read_embedding_file_fast(file, drop)) std::abort();
  });
  row("fast reader", fast, anchor);
  double general = best_ms([&] {
    if (!read_embedding_file(file, drop)) std::abort();
  });
  row("general reader", general, anchor);
  double load = best_ms([&] {
    EmbeddingStore store(dir, EmbeddingStore::Options{std::chrono::hours(1)});
    if (store.count() != count) std::abort();
  });
  row("store load (fast reader, vectors placed)", load, anchor);
  std::printf("%-40s %10.0f MB/s\n", "fast reader throughput", mb / fast * 1000);
  fs::remove_all(dir);
  return seen == 0 && count > 0 ? 1 : 0;
}
