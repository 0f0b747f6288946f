// Catalog store figures: add_asset and read on catalogs of 1,000, 10,000 and 100,000 assets,
// each beside its anchor — writing the same bytes with a plain write + fsync + rename — and the
// cost of start-up's configuration read, folders and catalog store at 10,000 assets.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "state/config.hpp"
#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "library/catalog_store.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

Asset sample_asset(int i) {
  Asset a;
  a.id = uuid_v4();
  a.source_url = "https://images.example.com/gallery/2026/photo-" + std::to_string(i) + ".jpg";
  a.source_domain = "images.example.com";
  a.page_title = "A gallery of summer photographs, page " + std::to_string(i % 40);
  a.page_url = "https://images.example.com/gallery/2026/";
  a.type = AssetType::Image;
  a.mime_type = "image/jpeg";
  a.file_name = a.id + ".jpg";
  a.original_name = "photo-" + std::to_string(i) + ".jpg";
  a.file_size = 1234567 + i;
  a.width = 4000;
  a.height = 3000;
  a.saved_at = now_rfc3339();
  a.tags = {"summer", "beach", "sunset", "sea", "sky", "holiday"};
  a.description = "A wide beach at sunset with long shadows and a calm sea under an orange sky.";
  a.color_palette = std::vector<std::string>{"#FC8404", "#0484FC", "#FCFCFC", "#040404", "#84FC04"};
  a.category = "photo";
  a.ai_enriched = true;
  return a;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The I/O floor: the same bytes written with write + fsync + rename.
double plain_write_ms(const fs::path& dir, const std::string& bytes) {
  fs::path tmp = dir / "anchor.tmp", dst = dir / "anchor.json";
  auto t0 = Clock::now();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), dst.c_str());
  return ms(Clock::now() - t0);
}

}  // namespace

int main() {
  Runtime runtime(2, 2);
  fs::path base = fs::temp_directory_path() / ("tavrin-bench-" + uuid_v4());
  std::printf("%-28s %12s %12s %8s\n", "catalog store", "tavrin", "anchor", "ratio");
  for (int n : {1000, 10000, 100000}) {
    fs::path root = base / std::to_string(n);
    fs::create_directories(root);
    Catalog c;
    for (int i = 0; i < n; ++i) c.assets.push_back(sample_asset(i));
    CatalogStore store(root);
    if (!store.write_sync(c)) return 1;
    const int rounds = n >= 100000 ? 3 : 7;
    std::vector<double> add, anchor, read;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      if (!run_sync(store.add_asset(sample_asset(n + r)))) return 1;
      add.push_back(ms(Clock::now() - t0));
      std::string bytes = *read_file(root / "catalog.json");
      anchor.push_back(plain_write_ms(root, bytes));
      t0 = Clock::now();
      Catalog got = store.read_sync();
      read.push_back(ms(Clock::now() - t0));
      if (got.assets.size() != static_cast<size_t>(n + r + 1)) return 1;
    }
    double size_mb = static_cast<double>(fs::file_size(root / "catalog.json")) / 1e6;
    {
      // Where add_asset's time goes: serialising, and the durable atomic write of those bytes.
      Catalog now = store.read_sync();
      auto t0 = Clock::now();
      std::string bytes = serialize_catalog(now);
      double ser = ms(Clock::now() - t0);
      t0 = Clock::now();
      if (!atomic_write(root / "catalog.json", bytes)) return 1;
      double wr = ms(Clock::now() - t0);
      std::printf("  of which @%-6d: serialise %.2f ms, durable atomic write %.2f ms\n", n, ser, wr);
    }
    double a = median(add), f = median(anchor), rd = median(read);
    std::printf("add_asset @%-6d (%5.1f MB) %9.2f ms %9.2f ms %7.2fx  (goal at 10,000: <= 2.0x)\n",
                n, size_mb, a, f, a / f);
    std::printf(
        "read      @%-6d            %9.2f ms %9.1f MB/s          (goal at 10,000: >= 200 MB/s)\n",
        n, rd, size_mb / (rd / 1000));
  }
  // Start-up to ready: configuration read, folders, catalog store, at 10,000 assets.
  {
    fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    TavrinConfig cfg = read_config_sync();
    cfg.root_path = (base / "10000").string();
    if (!write_config_sync(cfg)) return 1;
    std::vector<double> t;
    for (int r = 0; r < 7; ++r) {
      auto t0 = Clock::now();
      TavrinConfig c = read_config_sync();
      ensure_directories_sync(c.root_path);
      CatalogStore store(c.root_path);
      t.push_back(ms(Clock::now() - t0));
    }
    std::printf(
        "start-up to ready @10000       %9.3f ms  (configuration, folders, catalog store)\n",
        median(t));
  }
  fs::remove_all(base);
  return 0;
}
