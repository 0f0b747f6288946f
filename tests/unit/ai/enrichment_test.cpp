/*
 * Runs the background AI tasks end to end against a fake Ollama server: describing an asset,
 * embedding it, rebuilding the vectors and describing the library again. Each test adds records to
 * a catalog in a temporary folder, tells the server how to answer, runs the task on the test
 * runtime, then checks the record, the vector, the log lines, the shell events and the requests
 * the server recorded. In the normal flow a description is requested and stored first, and the
 * vector is then made from the updated record. The server is shared by a suite and reset before
 * each test.
 */
#include "ai/enrichment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/analysis.hpp"
#include "ai/describe_again.hpp"
#include "ai/document_text.hpp"
#include "ai/embedding_text.hpp"
#include "ai/ollama_client.hpp"
#include "ai/rebuild.hpp"
#include "fake_server.hpp"
#include "library/embedding_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using testing::FakeOllama;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::LogCapture;

const auto kWarn = spdlog::level::warn;
const auto kInfo = spdlog::level::info;
const auto kError = spdlog::level::err;

// Builds the JSON the model is supposed to write. It is sent as a string inside the server's own
// JSON reply, so the tests nest it as text and let the JSON library do the escaping.
std::string answer(const std::string& description, const std::vector<std::string>& tags,
                   const std::string& category) {
  json::object o;
  o["description"] = description;
  json::array t;
  for (auto& x : tags) t.push_back(json::value(x));
  o["tags"] = t;
  o["category"] = category;
  return json::to_compact(o);
}

// What the vision model is shown about a picture or drawing.
EnrichmentSubject picture_subject(AssetType type, fs::path picture) {
  EnrichmentSubject s;
  s.type = type;
  s.picture = std::move(picture);
  return s;
}

// A library in a temporary folder with the state the background tasks work on.
class AiTasksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeOllama(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Some tests spawn tasks through Runtime::current() directly, so the runtime has to exist
    // before the test body starts.
    test_runtime();
    server_->reset();
    shell_ = std::make_shared<HeadlessShell>();
    // Tasks run on the runtime's threads, so events may arrive on a thread other than the test's;
    // events_mu_ guards the list.
    shell_->add_listener([this](const std::string& e, const json::value& p) {
      std::lock_guard lk(events_mu_);
      events_.emplace_back(e, p);
    });
    // state_ is given these same two stores, so a test sees through catalog_ and embeddings_
    // whatever a task writes through the state.
    catalog_ = std::make_shared<CatalogStore>(dir_.path());
    embeddings_ = std::make_shared<EmbeddingStore>(dir_.path());
    state_ = std::make_shared<AppState>(TavrinConfig{}, catalog_, embeddings_,
                                        Shell::event_sink(shell_));
  }

  // The fixed description lets a test tell a replaced description from one left alone. The
  // returned asset is a copy as it was added; call asset() to see later changes.
  Asset add(const std::string& id, AssetType type, std::vector<std::string> tags = {}) {
    Asset a;
    a.id = id;
    a.type = type;
    a.file_name = id + (type == AssetType::Pdf ? ".pdf" : ".png");
    a.saved_at = "2026-01-01T00:00:00Z";
    a.tags = std::move(tags);
    a.description = "from the sidecar";
    EXPECT_TRUE(run_in_test_runtime(catalog_->add_asset(a)));
    return a;
  }
  fs::path picture(const std::string& id, const std::string& bytes) {
    fs::path p = dir_.path() / (id + ".png");
    EXPECT_TRUE(write_file(p, bytes));
    return p;
  }
  // Looks the record up afresh on each call, so it shows the state after a task; nullopt means the
  // record is gone.
  std::optional<Asset> asset(const std::string& id) {
    for (auto& a : catalog_->read_sync().assets)
      if (a.id == id) return a;
    return std::nullopt;
  }
  // The text, vision and embedding models have different names, so a recorded request shows which
  // of them was used.
  void enrich(const std::string& id, AssetType type, const fs::path& pic,
              const std::string& embed = "emb") {
    run_in_test_runtime(enrich_asset(id, picture_subject(type, pic),
                                     {server_->url(), "text-model", "vision-model", embed},
                                     state_));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : server_->requests()) out.emplace_back(r.at("path").as_string());
    return out;
  }

  static FakeOllama* server_;
  // Declared before the stores and the state, so the folder is removed after the fixture has let
  // go of them.
  TempDir dir_;
  std::shared_ptr<HeadlessShell> shell_;
  std::shared_ptr<CatalogStore> catalog_;
  std::shared_ptr<EmbeddingStore> embeddings_;
  std::shared_ptr<AppState> state_;
  std::mutex events_mu_;
  std::vector<std::pair<std::string, json::value>> events_;
};
FakeOllama* AiTasksTest::server_ = nullptr;

TEST_F(AiTasksTest, EnrichmentMergesTagsAndEmbedsTheUpdatedRecord) {
  LogCapture logs({"tavrin_desktop::processor"});
  add("a1", AssetType::Image, {"beach"});
  auto pic = picture("a1", "pixels");
  json::object rule;
  rule["path"] = "/api/generate";
  rule["response"] = answer("Waves at dusk.", {" Sunset", "sunset", "", "BEACH"}, "Landscape");
  json::object cfg;
  cfg["rules"] = json::array{rule};
  server_->configure_value(cfg);

  enrich("a1", AssetType::Image, pic);

  auto a = asset("a1");
  ASSERT_TRUE(a);
  // " Sunset" is trimmed and lowercased, the second "sunset" and "BEACH" repeat tags already
  // there, and the empty one is dropped. The asset's own tags stay in front.
  EXPECT_THAT(a->tags, ElementsAre("beach", "sunset"));
  EXPECT_EQ(a->description, "Waves at dusk.");
  EXPECT_EQ(a->category, "landscape");
  EXPECT_TRUE(a->ai_enriched);
  EXPECT_THAT(paths(), ElementsAre("/api/generate", "/api/embed"));
  auto reqs = server_->requests();
  json::object embed_body = json::parse_strict(reqs[1].at("body").as_string())->as_object();
  // The input must equal the text of the stored record, new description and tags included, so the
  // vector has to be made after the catalog update.
  EXPECT_EQ(embed_body.at("input").as_string(), asset_to_embedding_text(*a));
  EXPECT_EQ(embed_body.at("model").as_string(), "emb");
  json::object gen_body = json::parse_strict(reqs[0].at("body").as_string())->as_object();
  EXPECT_EQ(gen_body.at("model").as_string(), "vision-model");
  EXPECT_TRUE(embeddings_->get("a1"));
  EXPECT_EQ(logs.count(kInfo, "AI enrichment complete for asset a1"), 1u);
  EXPECT_EQ(logs.count(kInfo, "Embedding generated for asset a1"), 1u);
}

// A PDF is shown to the text model by its original name, its title and its words, cut as a whole
// to the analysed text's limit on a character boundary; its vector carries the same words.
TEST_F(AiTasksTest, PdfIsDescribedByItsNameTitleAndWords) {
  const std::string long_words = std::string(1971, 'w') + " \u00e9\u00e9\u00e9 tail";
  // An empty title leaves out the "Title:" line, and a document without words, or none at all,
  // leaves just the name line with no newline after it.
  struct Case {
    std::string name;
    std::optional<media::PdfText> document;
    std::string shown;  // after the text prompt
  } cases[] = {
      {"Harbour report.pdf", media::PdfText{"Harbour Survey", "Tidal gauges recorded the surge"},
       "PDF document: Harbour report.pdf\nTitle: Harbour Survey\nTidal gauges recorded the surge"},
      {"untitled.pdf", media::PdfText{"", "Only words"}, "PDF document: untitled.pdf\nOnly words"},
      {"scan.pdf", media::PdfText{}, "PDF document: scan.pdf"},
      {"unreadable.pdf", std::nullopt, "PDF document: unreadable.pdf"},
      // 23 bytes of name line and 1972 of words leave 5 bytes: two "\u00e9" and half a third.
      {"long.pdf", media::PdfText{"", long_words},
       "PDF document: long.pdf\n" + std::string(1971, 'w') + " \u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    server_->reset();
    // Each case uses the id p1 again, so the record is removed at the end of the loop body before
    // the next one adds it.
    Asset a = add("p1", AssetType::Pdf);
    (void)run_in_test_runtime(catalog_->update_asset("p1", [&](Asset& x) {
      x.original_name = c.name;
      x.page_title = c.name;
    }));
    run_in_test_runtime(enrich_asset("p1", {AssetType::Pdf, {}, c.name, c.document},
                                     {server_->url(), "text-model", "vision-model", "emb"},
                                     state_));
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[0].at("body").as_string(),
              generate_request_body("text-model", std::string(kTextPrompt) + c.shown, {}))
        << c.name;
    auto stored = asset("p1");
    ASSERT_TRUE(stored && stored->ai_enriched) << c.name;
    json::object embed_body = json::parse_strict(reqs[1].at("body").as_string())->as_object();
    // The vector's text starts from the stored record, which by now holds the model's description,
    // and not from the text shown to the model.
    EXPECT_EQ(embed_body.at("input").as_string(), pdf_embedding_text(*stored, c.document))
        << c.name;
    (void)run_in_test_runtime(catalog_->remove_asset("p1"));
  }
}

TEST(PdfEmbeddingText, RecordThenTitleThenWords) {
  Asset a;
  a.type = AssetType::Pdf;
  a.page_title = "report.pdf";
  a.description = "A survey.";
  // The record's own text comes first, type included, and the document's title and words follow
  // with the same separator.
  EXPECT_EQ(pdf_embedding_text(a, media::PdfText{"Harbour Survey", "tidal gauges"}),
            "report.pdf | A survey. | pdf | Harbour Survey | tidal gauges");
  // A title equal to the page title is not said twice; empty parts leave no separator.
  EXPECT_EQ(pdf_embedding_text(a, media::PdfText{"report.pdf", ""}),
            "report.pdf | A survey. | pdf");
  EXPECT_EQ(pdf_embedding_text(a, std::nullopt), asset_to_embedding_text(a));
}

// "[]" parses but carries no fields, so this counts as a successful enrichment with default
// values: the old description is overwritten with an empty one, while the tags, which are merged,
// survive.
TEST_F(AiTasksTest, EmptyArrayAnswerStillEnriches) {
  add("e1", AssetType::Vector, {"kept"});
  auto pic = picture("e1", "thumb");
  server_->configure(R"({"rules": [{"path": "/api/generate", "response": "[]"}]})");
  enrich("e1", AssetType::Vector, pic, "");
  auto a = asset("e1");
  EXPECT_EQ(a->description, "");
  EXPECT_THAT(a->tags, ElementsAre("kept"));
  EXPECT_EQ(a->category, "other");
  EXPECT_TRUE(a->ai_enriched);
}

// The record x is removed and added anew for each case. The steps stop at the first failure, which
// the expected paths show: a failed description is never followed by an embedding request.
TEST_F(AiTasksTest, FailuresAreLoggedAndLeaveTheRecordAlone) {
  LogCapture logs({"tavrin_desktop::processor"});
  struct Case {
    std::string rules;
    bool delete_first;
    // A failing model server is logged as a warning, a failing catalog update as an error.
    spdlog::level::level_enum level;
    std::string prefix;
    std::vector<std::string> paths;
  } cases[] = {
      {R"([{"path": "/api/generate", "action": "drop"}])",
       false,
       kWarn,
       "AI enrichment failed for asset x: Ollama request failed: ",
       {"/api/generate"}},
      {R"([{"path": "/api/generate", "response": "```JSON\n{}\n```"}])",
       false,
       kWarn,
       "AI enrichment failed for asset x: Failed to parse AI response as JSON: ",
       {"/api/generate"}},
      {"[]",
       true,
       kError,
       "Failed to update asset x with AI data: Asset not found: x",
       {"/api/generate"}},
      {R"([{"path": "/api/embed", "json": {"error": "no model"}}])",
       false,
       kWarn,
       "Embedding generation failed for asset x: Ollama error: no model",
       {"/api/generate", "/api/embed"}},
  };
  for (const auto& c : cases) {
    server_->reset();
    server_->configure("{\"rules\": " + c.rules + "}");
    (void)run_in_test_runtime(catalog_->remove_asset("x"));
    // With delete_first there is no record at all. The model is asked all the same, and the
    // failure comes when its answer is to be stored, so the generate request is still expected.
    if (!c.delete_first) add("x", AssetType::Image);
    auto pic = picture("x", "p");
    enrich("x", AssetType::Image, pic);
    // The captured lines pile up over the cases, so each case needs a prefix that no earlier case
    // has logged.
    EXPECT_TRUE(logs.contains_prefix(c.level, c.prefix)) << c.prefix;
    EXPECT_EQ(paths(), c.paths) << c.prefix;
    EXPECT_FALSE(embeddings_->get("x")) << c.prefix;
  }
  // The fake server's default answer tells the size of the picture, here the one byte "p". The
  // failed embedding did not undo the description stored before it.
  EXPECT_EQ(asset("x")->description, "A picture of 1 bytes.");  // the last case was enriched
}

TEST_F(AiTasksTest, ServerStoppedGivesConnectionRefused) {
  LogCapture logs({"tavrin_desktop::processor"});
  add("s1", AssetType::Image);
  auto pic = picture("s1", "p");
  // A port with no listener makes the connection itself fail, which has its own message, unlike
  // the dropped request in the table above.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  run_in_test_runtime(
      enrich_asset("s1", picture_subject(AssetType::Image, pic), {dead, "t", "v", "e"}, state_));
  EXPECT_EQ(
      logs.count(kWarn,
                 "AI enrichment failed for asset s1: Connection refused — is Ollama running?"),
      1u);
  EXPECT_FALSE(asset("s1")->ai_enriched);
  EXPECT_FALSE(embeddings_->get("s1"));
}

TEST_F(AiTasksTest, MetadataOnlyEmbedding) {
  LogCapture logs({"tavrin_desktop::processor"});
  // m1 was never added to the catalog: this path embeds the text it is given and stores the vector
  // without needing a record.
  run_in_test_runtime(embed_asset_metadata("m1", "red car | image", server_->url(), "emb", state_));
  EXPECT_EQ(logs.count(kInfo, "Embedding generated (metadata-only) for asset m1"), 1u);
  ASSERT_TRUE(embeddings_->get("m1"));
  // A well-formed reply with no vectors in it must count as a failure, not be stored as an empty
  // vector.
  server_->configure(R"({"rules": [{"path": "/api/embed", "json": {"embeddings": []}}]})");
  run_in_test_runtime(embed_asset_metadata("m2", "x", server_->url(), "emb", state_));
  EXPECT_EQ(logs.count(kWarn, "Embedding generation failed for asset m2: Empty embeddings array"),
            1u);
  EXPECT_FALSE(embeddings_->get("m2"));
}

TEST_F(AiTasksTest, NoLockIsHeldWhileTheServerWorks) {
  add("l1", AssetType::Image);
  auto pic = picture("l1", "p");
  // A rule without a path applies to both requests, so the description and the embedding each
  // leave 600 ms for the probe below.
  server_->configure(R"({"rules": [{"delay_ms": 600}]})");
  auto done = asio::co_spawn(Runtime::current().executor(),
                             enrich_asset("l1", picture_subject(AssetType::Image, pic),
                                          {server_->url(), "t", "v", "e"}, state_),
                             asio::use_future);
  size_t checked = 0;
  while (checked < 2) {
    auto reqs = server_->requests();
    // `checked` is both the number of requests already probed and the index of the next, so each
    // request is probed once, when it first shows up.
    if (reqs.size() > checked) {
      // The generation, then the embedding, is at the server: the task must hold no lock, so
      // both can be taken for writing before the server has answered.
      auto probe = [this, checked]() -> Task<bool> {
        auto c = state_->catalog.write();
        auto catalog = co_await std::move(c);
        auto e = state_->embeddings.write();
        auto embeddings = co_await std::move(e);
        auto now = server_->requests();
        // The server is asked after both locks are taken. If the request is still unfinished, the
        // locks were free while the task waited; had the task held one, the probe would have got
        // it only after the answer.
        co_return !now[checked].as_object().contains("finished");
      };
      EXPECT_TRUE(run_in_test_runtime(probe())) << "request " << checked;
      ++checked;
    }
    // Doubles as the pause between polls. A task that ends before both requests have been probed
    // fails the test here instead of leaving the loop to spin for ever.
    ASSERT_NE(done.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  }
  done.get();
  EXPECT_TRUE(embeddings_->get("l1"));
}

// Twenty pictures at once against a server that answers one request at a time, each taking a
// fifth of the time limit: sent all at once, most would wait out their limits inside the server.
TEST_F(AiTasksTest, BulkEnrichmentQueuesItsRequests) {
  // The limits are shared by all clients in the process, so they are put back once the tasks are
  // done, before an ASSERT below can leave the test early.
  auto saved = client_limits();
  auto limits = saved;
  limits.generate_with_pictures = std::chrono::milliseconds(500);
  set_client_limits(limits);
  // Twenty answers of 100 ms take at least 2 s, four times the 500 ms limit. All can succeed only
  // if a request's time starts when it is sent and not while it waits its turn.
  server_->configure(R"({"serial": true, "rules": [{"path": "/api/generate", "delay_ms": 100}]})");
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 20; ++i) {
    std::string id = "b" + std::to_string(i);
    add(id, AssetType::Image);
    auto pic = picture(id, "p" + id);
    tasks.push_back(asio::co_spawn(Runtime::current().executor(),
                                   enrich_asset(id, picture_subject(AssetType::Image, pic),
                                                {server_->url(), "t", "v", "e"}, state_),
                                   asio::use_future));
  }
  // Waits for each task, and rethrows here whatever one of them threw.
  for (auto& t : tasks) t.get();
  set_client_limits(saved);
  int enriched = 0;
  for (auto& a : catalog_->read_sync().assets) enriched += a.ai_enriched ? 1 : 0;
  EXPECT_EQ(enriched, 20);
  EXPECT_EQ(embeddings_->count(), 20u);
  // Never more than one generation at the server at once: each request arrives only after the
  // one before it was answered, so at least its 100 ms delay after that one started. (The
  // server stamps "finished" after writing the answer, so the next request may arrive a hair
  // before that stamp; comparing with it would race.)
  auto reqs = server_->requests();
  std::vector<std::pair<double, double>> gens;
  for (auto& r : reqs)
    if (r.at("path").as_string() == "/api/generate")
      gens.emplace_back(r.at("arrived").to_number<double>(), r.at("started").to_number<double>());
  // The tasks run concurrently, so nothing fixes which asset goes first; sorting by arrival gives
  // the order the server saw.
  std::sort(gens.begin(), gens.end());
  ASSERT_EQ(gens.size(), 20u);
  // The stamps are in seconds, so 0.1 is the 100 ms delay. A request that follows one started at
  // 2.0 may not arrive before 2.1.
  for (size_t i = 1; i < gens.size(); ++i) EXPECT_GE(gens[i].first, gens[i - 1].second + 0.1);
}

TEST_F(AiTasksTest, RebuildReportsEveryAssetAndSkipsFailures) {
  LogCapture logs({"tavrin_desktop"});
  Asset a = add("r1", AssetType::Image, {"red", "car"});
  Asset b = add("r2", AssetType::Video, {"blue", "boat"});
  Asset c = add("r3", AssetType::Pdf, {"green", "tree"});
  json::object fail_rule;
  fail_rule["path"] = "/api/embed";
  // The tags are joined with ", " in the embedded text, so this matches the request for r2 and
  // leaves the other two to the default answer.
  fail_rule["contains"] = "blue, boat";
  fail_rule["status"] = 500;
  fail_rule["json"] = json::object{{"error", "boom"}};
  json::object cfg;
  cfg["rules"] = json::array{fail_rule};
  server_->configure_value(cfg);
  // A vector with no asset behind it, to show that a rebuild replaces and adds vectors but does
  // not start from an empty store.
  embeddings_->set("stale", {1, 2, 3});

  run_in_test_runtime(do_rebuild_embeddings(state_, server_->url(), "emb"));

  // Held to the end of the test, through the search below as well. The listener takes the same
  // mutex, so nothing run from here on may emit an event, or it would block.
  std::lock_guard lk(events_mu_);
  ASSERT_EQ(events_.size(), 4u);
  // r2 fails: from the second event on, one asset is counted as failed.
  const int failed[] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events_[i].first, "embedding-progress");
    json::object want;
    // Counts the assets tried, failed ones included, so it reaches the total even though r2 gets
    // no vector.
    want["current"] = i + 1;
    want["total"] = 3;
    want["failed"] = failed[i];
    EXPECT_EQ(json::to_compact(events_[i].second), json::to_compact(want));
  }
  EXPECT_EQ(events_[3].first, "embedding-rebuild-complete");
  EXPECT_TRUE(events_[3].second.is_null());
  EXPECT_EQ(logs.count(kWarn, "Embedding rebuild failed for r2: Ollama error: boom"), 1u);
  // The 3 counts r2 as well: processed means tried, not embedded.
  EXPECT_EQ(logs.count(kInfo, "Embedding rebuild complete: 3 assets processed"), 1u);
  EXPECT_TRUE(embeddings_->get("r1"));
  EXPECT_FALSE(embeddings_->get("r2"));
  EXPECT_TRUE(embeddings_->get("r3"));
  EXPECT_TRUE(embeddings_->get("stale"));  // nothing is removed
  // The file is written when the rebuild ends, without waiting for the background writer.
  auto file = parse_embedding_data(*read_file(dir_.path() / "embeddings.json"));
  ASSERT_TRUE(file);
  // The three are r1, r3 and "stale"; r2 failed and had no earlier vector to keep.
  EXPECT_EQ(file->vectors.size(), 3u);

  // The fake server's embeddings are meaningful: a search for "red car" finds r1 first.
  auto query = run_in_test_runtime(generate_embedding(server_->url(), "emb", "red car"));
  ASSERT_TRUE(query);
  auto hits = embeddings_->search(*query, 50);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].id, "r1");
}

TEST_F(AiTasksTest, RebuildOfAnEmptyCatalogOnlyCompletes) {
  LogCapture logs({"tavrin_desktop"});
  run_in_test_runtime(do_rebuild_embeddings(state_, server_->url(), "emb"));
  std::lock_guard lk(events_mu_);
  // With no assets there is no progress event, but the completion event still comes, so a listener
  // waiting for the end is not left hanging.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "embedding-rebuild-complete");
  EXPECT_EQ(logs.count(kInfo, "Embedding rebuild complete: 0 assets processed"), 1u);
  EXPECT_TRUE(server_->requests().empty());
}

// ---- describing again ------------------------------------------------------------------------

class DescribeAgainTest : public AiTasksTest {
 protected:
  // The base class makes state_ and the folder, so it goes first. The tests here pass no model
  // names to the tasks, so these have to be in the config.
  void SetUp() override {
    AiTasksTest::SetUp();
    fs::create_directories(dir_.path() / "assets");
    fs::create_directories(dir_.path() / "thumbnails");
    set_models("text-model", "vision-model", "emb");
  }
  // The reader is shared by the process, and the tests install lambdas that refer to their own
  // local variables, so it must be cleared before another test can call it.
  void TearDown() override { set_pdf_text_reader(nullptr); }

  void set_models(std::string text, std::string vision, std::string embed) {
    // A coroutine made from a lambda keeps using the lambda's captures after it suspends. The
    // lambda is therefore a named local, which lives until the blocking run below returns.
    auto change = [&]() -> Task<void> {
      auto lock = state_->config.write();
      auto config = co_await std::move(lock);
      config->root_path = dir_.path().string();
      config->ollama_url = server_->url();
      config->ollama_text_model = text;
      config->ollama_vision_model = vision;
      config->ollama_embedding_model = embed;
    };
    run_in_test_runtime(change());
  }
  // An asset with its stored file, as the library keeps it.
  Asset stored(const std::string& id, AssetType type, bool described = false) {
    // The tag "kept" is there so that a test can see old tags survive a new description.
    Asset a = add(id, type, {"kept"});
    EXPECT_TRUE(write_file(dir_.path() / "assets" / a.file_name, "bytes of " + id));
    if (described) {
      (void)run_in_test_runtime(catalog_->update_asset(id, [](Asset& x) { x.ai_enriched = true; }));
    }
    // This copy was made before the described mark was set, so its ai_enriched does not show it;
    // read the record with asset() for that.
    return a;
  }
  // What the delete route does: the record, then (catalog held) the vector.
  void delete_asset(const std::string& id) {
    // Takes the catalog first and the embeddings second, the same order as the lock probe above.
    // Keeping one order everywhere is what prevents two tasks from each waiting for the other's
    // lock.
    auto remove = [&]() -> Task<void> {
      auto c = state_->catalog.read();
      auto catalog = co_await std::move(c);
      auto op = (*catalog)->remove_asset(id);
      Result<Asset> removed = co_await std::move(op);
      EXPECT_TRUE(removed);
      auto e = state_->embeddings.write();
      auto embeddings = co_await std::move(e);
      (*embeddings)->remove(id);
    };
    run_in_test_runtime(remove());
  }
  // The events of a run over the library (describe-…); each asset's own enrichment-… events are
  // in all_events().
  std::vector<std::pair<std::string, json::value>> events() {
    std::vector<std::pair<std::string, json::value>> run;
    for (auto& e : all_events())
      if (e.first.starts_with("describe-")) run.push_back(std::move(e));
    // Moving the entries out is fine, since all_events() returned a copy and events_ itself is
    // untouched.
    return run;
  }
  std::vector<std::pair<std::string, json::value>> all_events() {
    std::lock_guard lk(events_mu_);
    return events_;
  }
};

TEST_F(DescribeAgainTest, DescribesAgainMergingTagsThenEmbeds) {
  // Already marked as described: an explicit request does the work again rather than skipping it.
  stored("d1", AssetType::Image, /*described=*/true);
  server_->configure_value(json::object{
      {"rules", json::array{json::object{
                    {"path", "/api/generate"},
                    {"image_contains", "bytes of d1"},  // the stored file is what is shown
                    {"response", answer("A pier.", {"Kept", "pier"}, "Photo")}}}}});
  auto described = run_in_test_runtime(describe_again(state_, "d1"));
  ASSERT_TRUE(described) << described.error().message;
  // "Kept" is lowercased and found to be there already, so "pier" alone is added.
  EXPECT_THAT(described->tags, ElementsAre("kept", "pier"));
  EXPECT_EQ(described->description, "A pier.");
  EXPECT_EQ(described->category, "photo");
  // The caller gets the record as stored, not a separate version of it.
  EXPECT_EQ(asset("d1"), *described);
  EXPECT_THAT(paths(), ElementsAre("/api/generate", "/api/embed"));
  json::object embed_body =
      json::parse_strict(server_->requests()[1].at("body").as_string())->as_object();
  EXPECT_EQ(embed_body.at("input").as_string(), asset_to_embedding_text(*described));
  EXPECT_TRUE(embeddings_->get("d1"));
}

TEST_F(DescribeAgainTest, DrawingsShowTheirThumbnailAndPdfsTheirWordsReadAgain) {
  stored("v1", AssetType::Vector);
  // The drawing has both a stored file and a thumbnail, with different bytes. The rule below
  // matches the thumbnail's, so sending the file itself would not give "A drawing."
  ASSERT_TRUE(write_file(dir_.path() / "thumbnails" / "v1_thumb.jpg", "thumbnail of v1"));
  Asset pdf = stored("p1", AssetType::Pdf);
  (void)run_in_test_runtime(
      catalog_->update_asset("p1", [](Asset& a) { a.original_name = "Harbour report.pdf"; }));
  fs::path read_path;
  set_pdf_text_reader([&](const fs::path& p) -> std::optional<media::PdfText> {
    read_path = p;
    return media::PdfText{"Harbour Survey", "Tidal gauges recorded the surge"};
  });
  server_->configure(R"({"rules": [{"path": "/api/generate", "image_contains": "thumbnail of v1",
                                    "response": "{\"description\": \"A drawing.\"}"}]})");
  ASSERT_TRUE(run_in_test_runtime(describe_again(state_, "v1")));
  EXPECT_EQ(asset("v1")->description, "A drawing.");
  auto described = run_in_test_runtime(describe_again(state_, "p1"));
  ASSERT_TRUE(described);
  EXPECT_EQ(read_path, dir_.path() / "assets" / pdf.file_name);
  auto reqs = server_->requests();
  // Two requests for each asset, a description and then an embedding, so the PDF's are at indexes
  // 2 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].at("body").as_string(),
            generate_request_body("text-model",
                                  std::string(kTextPrompt) +
                                      "PDF document: Harbour report.pdf\nTitle: Harbour Survey\n"
                                      "Tidal gauges recorded the surge",
                                  {}));
  EXPECT_THAT(std::string(reqs[3].at("body").as_string()),
              HasSubstr("Tidal gauges recorded the surge"));
}

// A rebuild makes a document's vector of its words again, read from the stored file, not of its
// record alone.
TEST_F(DescribeAgainTest, RebuildEmbedsADocumentWithItsWords) {
  Asset pdf = stored("p1", AssetType::Pdf);
  Asset image = stored("i1", AssetType::Image);
  set_pdf_text_reader([&](const fs::path& p) -> std::optional<media::PdfText> {
    // Words are given for the PDF's stored file and no other path, so a wrong path would leave
    // them out of its vector and fail the comparison below.
    if (p != dir_.path() / "assets" / pdf.file_name) return std::nullopt;
    return media::PdfText{"Harbour Survey", "Tidal gauges recorded the surge"};
  });
  run_in_test_runtime(do_rebuild_embeddings(state_, server_->url(), "emb"));
  std::vector<std::string> inputs;
  for (auto& r : server_->requests()) {
    EXPECT_EQ(r.at("path").as_string(), "/api/embed");
    inputs.emplace_back(json::parse_strict(r.at("body").as_string())->at("input").as_string());
  }
  const std::string words =
      pdf_embedding_text(pdf, media::PdfText{"Harbour Survey", "Tidal gauges recorded the surge"});
  EXPECT_THAT(words, HasSubstr("Tidal gauges recorded the surge"));
  // The set of texts is what matters here, not the order in which the assets are taken.
  EXPECT_THAT(inputs, UnorderedElementsAre(words, asset_to_embedding_text(image)));
}

TEST_F(DescribeAgainTest, Refusals) {
  using Why = DescribeFailure::Why;
  stored("img", AssetType::Image);
  stored("vid", AssetType::Video);
  stored("pdf", AssetType::Pdf);
  // Whatever reaches the model gets an answer that cannot be parsed. A case that should be refused
  // earlier would then show the parse message instead of its own.
  server_->configure(R"({"rules": [{"path": "/api/generate", "response": "```JSON\n{}\n```"}]})");
  struct Case {
    std::string id;
    // Pictures need the vision model and PDFs the text model; an empty name means not configured.
    // Each of those two cases leaves the other model set, so the refusal must come from the one
    // that is needed.
    std::string text_model, vision_model;
    Why why;
    std::string message;
  } cases[] = {
      {"nobody", "t", "v", Why::UnknownAsset, "Asset not found: nobody"},
      {"vid", "t", "v", Why::NotDescribable, "Videos and web pages are not described"},
      {"img", "t", "", Why::NotDescribable, "No vision model configured"},
      {"pdf", "", "v", Why::NotDescribable, "No text model configured"},
      {"img", "t", "v", Why::Failed, "Failed to parse AI response as JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.message);
    set_models(c.text_model, c.vision_model, "emb");
    auto described = run_in_test_runtime(describe_again(state_, c.id));
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().why, c.why);
    EXPECT_TRUE(described.error().message.starts_with(c.message)) << described.error().message;
    // The lookup is tested first because "nobody" has no record to read the mark from.
    EXPECT_FALSE(asset(c.id) && asset(c.id)->ai_enriched);
  }
  EXPECT_FALSE(embeddings_->get("img"));
}

// An asset deleted while it is described again stays deleted, record and vector, whether the
// deletion comes while the description or while the vector is being made.
TEST_F(DescribeAgainTest, AnAssetDeletedMeanwhileStaysDeleted) {
  // Each pass slows down one of the two requests by 500 ms, which leaves time to delete the asset
  // while that step is under way. The id can be added again in the second pass because the first
  // one deleted it.
  for (std::string slow : {"/api/generate", "/api/embed"}) {
    SCOPED_TRACE(slow);
    server_->reset();
    stored("gone", AssetType::Image);
    json::object rule;
    rule["path"] = slow;
    rule["delay_ms"] = 500;
    server_->configure_value(json::object{{"rules", json::array{rule}}});
    auto running = asio::co_spawn(Runtime::current().executor(), describe_again(state_, "gone"),
                                  asio::use_future);
    auto at_server = [&] {
      for (auto& r : server_->requests())
        if (r.at("path").as_string() == slow) return true;
      return false;
    };
    // Polls for at most about 2.5 s, so a request that never arrives fails the test instead of
    // hanging it.
    for (int i = 0; i < 500 && !at_server(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(at_server());
    delete_asset("gone");
    auto described = running.get();
    // When the deletion comes during the description there is no record left to update, so the
    // call must fail. During the embedding the description was already stored, so the result is
    // left open and just the leftovers are checked.
    if (slow == "/api/generate") {
      ASSERT_FALSE(described);
      EXPECT_EQ(described.error().why, DescribeFailure::Why::UnknownAsset);
    }
    EXPECT_FALSE(asset("gone"));
    EXPECT_FALSE(embeddings_->get("gone"));
  }
}

TEST_F(DescribeAgainTest, TheLibraryIsDescribedInTheBackgroundWithProgress) {
  stored("u1", AssetType::Image);
  stored("u2", AssetType::Image);
  stored("done", AssetType::Image, /*described=*/true);
  stored("clip", AssetType::Video);
  // u2's picture is refused by the model server.
  server_->configure(R"({"rules": [{"path": "/api/generate", "image_contains": "bytes of u2",
                                    "action": "drop"},
                                   {"path": "/api/generate", "delay_ms": 200}]})");
  // The start returns while the run is still going. The 200 ms delay on u1 keeps it busy long
  // enough for the second start below to be turned away.
  auto started = run_in_test_runtime(start_describing(state_, DescribeScope::Undescribed));
  // The two are u1 and u2: "done" is described already and "clip" is a video. A refused start
  // gives nullopt, which is different from a run with 0 assets.
  ASSERT_EQ(started, std::optional<size_t>(2));
  // One run at a time.
  EXPECT_EQ(run_in_test_runtime(start_describing(state_, DescribeScope::All)), std::nullopt);
  // The run goes on in the background, so its last event is awaited, for about 10 s at most.
  for (int i = 0; i < 1000 && (events().empty() || events().back().first != "describe-complete");
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto got = events();
  // One progress event for each of the two assets, sent after it was tried, and then the
  // completion.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "describe-progress");
  EXPECT_EQ(json::to_compact(got[0].second), R"({"current":1,"done":1,"failed":0,"total":2})");
  // "current" is the sum of done and failed: u2 was tried and failed, so 1 + 1 gives 2. The
  // comparison is of text, so it pins the order of the keys too.
  EXPECT_EQ(json::to_compact(got[1].second), R"({"current":2,"done":1,"failed":1,"total":2})");
  EXPECT_EQ(got[2].first, "describe-complete");
  EXPECT_EQ(json::to_compact(got[2].second), R"({"done":1,"failed":1,"total":2})");
  // Each asset told when its description began and how it ended, with the number in hand.
  std::vector<std::string> per_asset;
  // "describing" rises to 1 when an asset begins and is back at 0 when it ends, in success or
  // failure. That u1 ends before u2 starts shows the run takes one asset at a time.
  for (const auto& [name, payload] : all_events())
    if (name.starts_with("enrichment-"))
      per_asset.push_back(name + " " + json::to_compact(payload));
  ASSERT_EQ(per_asset.size(), 4u);
  EXPECT_EQ(per_asset[0], R"(enrichment-started {"assetId":"u1","describing":1})");
  EXPECT_EQ(per_asset[1], R"(enrichment-done {"assetId":"u1","describing":0})");
  EXPECT_EQ(per_asset[2], R"(enrichment-started {"assetId":"u2","describing":1})");
  // Compared up to the start of the error text, as its wording is not what is tested here.
  EXPECT_TRUE(
      per_asset[3].starts_with(R"(enrichment-failed {"assetId":"u2","describing":0,"error":")"))
      << per_asset[3];
  EXPECT_TRUE(asset("u1")->ai_enriched);
  EXPECT_FALSE(asset("u2")->ai_enriched);
  // Once it has ended another may start; "all" takes the described asset too, never the video.
  for (int i = 0; i < 100 && state_->describing.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above is needed because the completion event alone does not promise that
  // state_->describing is cleared, and a start is refused while it is set.
  EXPECT_EQ(run_in_test_runtime(start_describing(state_, DescribeScope::All)),
            std::optional<size_t>(3));
  // The first run left 3 events; this one adds a progress event for each of its 3 assets and a
  // completion, which makes 7.
  for (int i = 0; i < 1000 && events().size() < 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The server's rules are unchanged, so u2 fails again while u1 and "done" succeed.
  EXPECT_EQ(json::to_compact(events().back().second), R"({"done":2,"failed":1,"total":3})");
}

// Names must match exactly, without trimming or folding of case; anything else gives nullopt
// rather than a default scope.
TEST(DescribeScope, Names) {
  EXPECT_EQ(describe_scope_from_name("undescribed"), DescribeScope::Undescribed);
  EXPECT_EQ(describe_scope_from_name("all"), DescribeScope::All);
  for (std::string_view bad : {"", "All", "none", "undescribed "})
    EXPECT_EQ(describe_scope_from_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tavrin
