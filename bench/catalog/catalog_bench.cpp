// Catalog store figures on catalogs of 1,000, 10,000 and 100,000 assets, each beside its anchor
// measured in the same run: add_asset and one update at a time against writing the same bytes
// with a plain write + fsync + rename; 20 concurrent updates against one such write; the file
// serialiser against the generic JSON writer and a memory copy of the same bytes; and start-up's
// configuration read, folders and catalog store at 10,000 assets.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "library/catalog_store.hpp"
#include "state/config.hpp"
#include "support/catalog_reference_text.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

// Only the address, original name, size and page number depend on i, and the page repeats every 40
// (i = 85 gives page 5), so records stay nearly equal in length and the file grows in step with
// the asset count. The id is a fresh UUID on each call, so callers must keep it to find the asset
// again.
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

// Works on its own copy, so the caller's samples keep their order. Needs at least one sample; an
// even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The I/O floor: the same bytes written with write + fsync + rename.
double plain_write_ms(const fs::path& dir, const std::string& bytes) {
  // Both names are in the store's own folder, so the rename stays on one file system, and neither
  // is catalog.json, so the store's file is left alone.
  fs::path tmp = dir / "anchor.tmp", dst = dir / "anchor.json";
  auto t0 = Clock::now();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop resumes from off until the whole text is
  // out.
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

// One of the concurrent updates (a coroutine's parameters live in its frame).
Task<void> burst_update(CatalogStore* store, std::string id, int k, std::atomic<int>* done,
                        std::atomic<int>* failed) {
  auto op = store->update_asset(id, [k](Asset& a) { a.tags = {"burst-" + std::to_string(k)}; });
  auto res = co_await std::move(op);
  // failed is raised before done, so once the waiting loop sees all 20 done, the failure count is
  // final.
  if (!res) (*failed)++;
  (*done)++;
}

void row(const char* name, int n, double ours, double anchor, const char* goal) {
  std::printf("%-22s @%-6d %10.2f ms %10.2f ms %7.2fx  %s\n", name, n, ours, anchor, ours / anchor,
              goal);
}

}  // namespace

int main() {
  Runtime runtime(2, 2);
  fs::path base = fs::temp_directory_path() / ("tavrin-bench-" + uuid_v4());
  std::printf("%-30s %13s %13s %8s\n", "catalog store", "tavrin", "anchor", "ratio");
  // Each size gets its own folder under base. The 10000 one is used again by the start-up figure,
  // so nothing is removed until the end.
  for (int n : {1000, 10000, 100000}) {
    fs::path root = base / std::to_string(n);
    fs::create_directories(root);
    Catalog c;
    for (int i = 0; i < n; ++i) c.assets.push_back(sample_asset(i));
    CatalogStore store(root);
    if (!store.write_sync(c)) return 1;
    // Both counts are odd, so the median is a true middle sample.
    const int rounds = n >= 100000 ? 5 : 9;
    std::vector<double> add, update, anchor, read;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      if (!run_sync(store.add_asset(sample_asset(n + r)))) return 1;
      add.push_back(ms(Clock::now() - t0));
      // Read back after the add and outside both timings, so the anchor writes exactly the bytes
      // the catalog holds at this round.
      std::string bytes = *read_file(root / "catalog.json");
      anchor.push_back(plain_write_ms(root, bytes));
      // The stride spreads the edits over the catalog: with n = 1000, rounds 0, 1 and 2 pick
      // assets 0, 919 and 838.
      std::string id = c.assets[static_cast<size_t>(r * 7919 % n)].id;
      t0 = Clock::now();
      auto changed = run_sync(store.update_asset(id, [r](Asset& a) {
        a.tags = {"edited", "round-" + std::to_string(r)};
        a.category = "edited";
      }));
      if (!changed) return 1;
      update.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      Catalog got = store.read_sync();
      read.push_back(ms(Clock::now() - t0));
      // Each round adds one asset and updates add none, so round 0 at n = 1000 must read 1001.
      if (got.assets.size() != static_cast<size_t>(n + r + 1)) return 1;
    }
    double size_mb = static_cast<double>(fs::file_size(root / "catalog.json")) / 1e6;
    double f = median(anchor);
    std::printf("-- %d assets, catalog.json %.1f MB\n", n, size_mb);
    row("add_asset", n, median(add), f, "(write+fsync+rename of the same bytes)");
    row("update_asset, one", n, median(update), f, "(goal <= 1.3x)");

    // 20 updates sent at once: wall time until the last is answered, against one write.
    {
      std::vector<double> wall;
      // Taken after the single adds and updates, so the difference printed below covers just the
      // three bursts.
      uint64_t writes_before = store.writes();
      for (int r = 0; r < 3; ++r) {
        std::atomic<int> done{0}, failed{0};
        auto t0 = Clock::now();
        for (int k = 0; k < 20; ++k) {
          // The multiplier shares no factor with n, so the 60 picks are 60 different assets: at n
          // = 1000 the first three are 0, 729 and 458.
          std::string id = c.assets[static_cast<size_t>((r * 20 + k) * 104729 % n)].id;
          // The coroutines hold pointers to done and failed in this loop's scope, so the wait
          // below must not be left before all 20 have counted themselves.
          spawn(burst_update(&store, id, k, &done, &failed), "burst");
        }
        while (done.load() < 20) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The wait polls with sleeps of at least 200 us, so the figure can run over by about one
        // sleep.
        wall.push_back(ms(Clock::now() - t0));
        if (failed.load()) return 1;
      }
      std::string bytes = *read_file(root / "catalog.json");
      double one = plain_write_ms(root, bytes);
      row("20 updates at once", n, median(wall), one, "(goal <= 3x one write)");
      std::printf("%-22s  %llu writes for 60 updates\n", "",
                  static_cast<unsigned long long>(store.writes() - writes_before));
    }

    // The serialiser against the generic writer and against copying the same bytes.
    {
      Catalog now = store.read_sync();
      std::vector<double> fast, generic, copy;
      std::string text;
      for (int r = 0; r < 5; ++r) {
        auto t0 = Clock::now();
        text = serialize_catalog(now);
        fast.push_back(ms(Clock::now() - t0));
        t0 = Clock::now();
        std::string reference = writer_text(now);
        generic.push_back(ms(Clock::now() - t0));
        // Speeds are comparable only if both writers produce the same bytes; any difference ends
        // the run.
        if (reference != text) return 1;
        // Allocated and zero-filled before the clock starts, so the copy figure leaves out
        // allocation and first-touch page faults.
        std::string dst(text.size(), '\0');
        t0 = Clock::now();
        std::memcpy(dst.data(), text.data(), text.size());
        copy.push_back(ms(Clock::now() - t0));
      }
      double gb = static_cast<double>(text.size()) / 1e9;
      // Medians are turned from ms into seconds for GB/s. As the byte count is shared, time ratios
      // serve as speed ratios: 0.1 s against 0.5 s prints 5.0x.
      double s = median(fast) / 1000, g = median(generic) / 1000, m = median(copy) / 1000;
      std::printf(
          "%-22s @%-6d %10.2f GB/s  generic writer %.2f GB/s (%.1fx)  memcpy %.2f GB/s "
          "(%.2fx)  (goal >= 1 GB/s)\n",
          "serialise", n, gb / s, gb / g, g / s, gb / m, m / s);
    }
    std::printf("%-22s @%-6d %10.2f ms %10.1f MB/s of catalog.json\n", "read (copy of records)", n,
                median(read), size_mb / (median(read) / 1000));
  }
  // Start-up to ready: configuration read, folders, catalog store, at 10,000 assets.
  {
    // HOME is redirected before the first configuration call, so a path taken from it lands in the
    // temporary folder and not in the user's own.
    fs::path home = base / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    TavrinConfig cfg = read_config_sync();
    // The folder still holds the catalog from the loop above, now 10,009 assets after its nine
    // adds. The setting is saved so that each timed read finds it.
    cfg.root_path = (base / "10000").string();
    if (!write_config_sync(cfg)) return 1;
    std::vector<double> t;
    for (int r = 0; r < 7; ++r) {
      auto t0 = Clock::now();
      TavrinConfig c = read_config_sync();
      ensure_directories_sync(c.root_path);
      CatalogStore store(c.root_path);
      // The sample is taken while the store is still alive, so its destruction at the end of the
      // round is not counted.
      t.push_back(ms(Clock::now() - t0));
    }
    std::printf(
        "start-up to ready @10000       %9.3f ms  (configuration, folders, catalog store)\n",
        median(t));
  }
  fs::remove_all(base);
  return 0;
}
