// Embedding rebuild of 2,000 assets against the fake model server answering at once, with
// 768-dimension vectors.
//
// Anchor: the same 2,000 embedding requests sent one after another by a bare libcurl loop (a new
// connection each, as the client makes) — the time the server itself needs. Also reported: the
// bytes written to embeddings.json, beside what rewriting the whole file after every vector
// would have written.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "library/embedding_store.hpp"
#include "ai/embedding_text.hpp"
#include "ai/http_client.hpp"
#include "ai/ollama_client.hpp"
#include "ai/rebuild.hpp"
#include "base/uuid.hpp"
#include "fake_server.hpp"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAssets = 2000;

Asset sample(int i) {
  static const char* words[] = {"red",      "car",  "blue",   "boat",  "green",
                                "tree",     "city", "night",  "beach", "sunset",
                                "mountain", "snow", "forest", "river", "cat"};
  Asset a;
  a.id = uuid_v4();
  a.type = AssetType::Image;
  a.file_name = a.id + ".jpg";
  a.saved_at = "2026-01-01T00:00:00Z";
  a.page_title = std::string("Picture ") + std::to_string(i);
  a.description = std::string("A ") + words[i % 15] + " " + words[(i / 15) % 15] + ".";
  a.tags = {words[i % 15], words[(i * 7) % 15], words[(i * 11) % 15]};
  a.category = "photo";
  return a;
}

size_t sink(char*, size_t s, size_t n, void*) { return s * n; }

double plain_loop_ms(const std::string& url, const std::vector<std::string>& texts) {
  auto t0 = Clock::now();
  for (const auto& text : texts) {
    std::string body = embed_request_body("bench", text);
    CURL* e = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, (url + "/api/embed").c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_perform(e);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  http_client_global_init();
  test_runtime();
  testing::FakeOllama server({"--dim", "768"});

  std::string dir = "/tmp/tavrin-rebuild-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  auto catalog = std::make_shared<CatalogStore>(dir);
  Catalog c;
  std::vector<std::string> texts;
  for (int i = 0; i < kAssets; ++i) {
    c.assets.push_back(sample(i));
    texts.push_back(asset_to_embedding_text(c.assets.back()));
  }
  if (!catalog->write_sync(c)) return 1;
  auto store = std::make_shared<EmbeddingStore>(dir);
  auto state = std::make_shared<AppState>(TavrinConfig{}, catalog, store);

  // Warm both paths once (Python's first requests, page cache), then measure each twice,
  // interleaved, and keep the better of each.
  (void)plain_loop_ms(server.url(), std::vector<std::string>(texts.begin(), texts.begin() + 50));
  double anchor = 1e300, rebuild = 1e300;
  for (int round = 0; round < 2; ++round) {
    anchor = std::min(anchor, plain_loop_ms(server.url(), texts));
    auto t0 = Clock::now();
    run_sync(do_rebuild_embeddings(state, server.url(), "bench"));
    rebuild =
        std::min(rebuild, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  auto stats = store->write_stats();
  double file_mb = static_cast<double>(fs::file_size(fs::path(dir) / "embeddings.json")) / 1e6;
  std::printf(
      "rebuild 2,000 assets x 768: %.0f ms   anchor (bare sequential requests to the same "
      "server): %.0f ms   ratio %.2fx (goal <= 1.2x)\n",
      rebuild, anchor, rebuild / anchor);
  std::printf(
      "embeddings.json written over 2 rebuilds: %llu writes, %.1f MB (file %.1f MB; one "
      "write per vector would be ~%.0f MB per rebuild)\n",
      static_cast<unsigned long long>(stats.writes), static_cast<double>(stats.bytes) / 1e6,
      file_mb, file_mb * (kAssets + 1) / 2);
  std::fflush(stdout);
  store.reset();
  state.reset();
  fs::remove_all(dir);
  return 0;
}
