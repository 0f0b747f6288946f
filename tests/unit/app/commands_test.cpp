/*
 * Drives the desktop commands by name with JSON arguments, mostly through the dispatcher and at
 * the end through the handler given to the shell. After a command, the tests compare its answer
 * with the configuration in memory, the configuration file, the library folders and the recorded
 * events. Together they pin down which of these change when a command succeeds, is refused, or
 * fails halfway. Background work such as an embedding rebuild outlives the command's answer, so it
 * is awaited through its events.
 */
#include <sys/stat.h>

#include <future>
#include <thread>

#include "library/catalog_store.hpp"
#include "unit/app/app_fixture.hpp"

namespace tavrin {
namespace {

using testing::AppFixture;

class CommandsTest : public AppFixture {};

// The result is dereferenced unchecked, so the text passed in must be valid JSON.
json::value parse(std::string_view text) { return *json::parse_strict(text); }

TEST_F(CommandsTest, GetConfigListsAllMembersInKeyOrderWithToken) {
  auto r = call("get_config");
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> keys;
  for (const auto& kv : r->as_object()) keys.emplace_back(kv.key());
  // Vectors are compared, not sets, so the key order counts as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"autostart", "ollamaEmbeddingModel", "ollamaTextModel",
                                            "ollamaUrl", "ollamaVisionModel", "port", "rootPath",
                                            "token"}));
  EXPECT_EQ(r->at("token").as_string(), initial_.token);
  EXPECT_EQ(r->at("port").to_number<int64_t>(), 3210);
}

// Partials that change nothing still write the file and announce the change.
TEST_F(CommandsTest, UpdateConfigWithNothingToChangeWritesAndEmits) {
  // A token in the partial is ignored, a member with an unknown name is dropped, and a partial
  // that is null, an array or a number acts like an empty object.
  const char* partials[] = {R"({"partial": {"token": "ffff"}})", R"({"partial": null})",
                            R"({"partial": [1, 2]})", R"({"partial": 7})",
                            R"({"partial": {"theme": "dark"}})"};
  for (const char* args : partials) {
    SCOPED_TRACE(args);
    std::error_code ec;
    // With the file gone, matching content afterwards can only come from a new write.
    fs::remove(fs::path(home_) / ".tavrin" / "config.json", ec);
    // Events pile up over the rounds, so each round measures from its own starting count.
    size_t before = events().size();
    auto r = call("update_config", parse(args));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(memory_config(), initial_);
    EXPECT_EQ(config_file(), serialize_config(initial_));  // rewritten, token kept, no "theme"
    auto ev = events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().name, "config-changed");
    EXPECT_TRUE(ev.back().payload.is_null());
  }
}

TEST_F(CommandsTest, UpdateConfigMergesMembersAndKeepsTheRest) {
  auto r = call("update_config", parse(R"({"partial": {"ollamaTextModel": "llama3",
      "ollamaUrl": "http://h:1///", "port": 4000, "autostart": true}})"));
  ASSERT_TRUE(r) << r.error().message;
  // Starting from the initial record makes the comparison cover the members that were not sent,
  // the token included.
  TavrinConfig expected = initial_;
  expected.ollama_text_model = "llama3";
  expected.ollama_url = "http://h:1///";  // stored exactly as given
  expected.port = 4000;
  expected.autostart = true;
  EXPECT_EQ(memory_config(), expected);
  EXPECT_EQ(config_file(), serialize_config(expected));
}

// A member of the wrong type refuses the whole change: memory, file and listeners untouched.
TEST_F(CommandsTest, UpdateConfigWithBadMemberChangesNothing) {
  // The first case pairs a bad port with a valid model name, which shows that the valid member is
  // not applied on its own. 70000 is above 65535, the highest port number, and -1 is below the
  // range.
  const char* partials[] = {
      R"({"partial": {"port": "3210", "ollamaTextModel": "x"}})",
      R"({"partial": {"port": 70000}})",
      R"({"partial": {"port": -1}})",
      R"({"partial": {"rootPath": null}})",
      R"({"partial": {"autostart": "yes"}})",
      R"({"partial": {"ollamaUrl": 5}})",
  };
  const std::string file_before = config_file();
  for (const char* args : partials) {
    SCOPED_TRACE(args);
    auto r = call("update_config", parse(args));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(memory_config(), initial_);
    EXPECT_EQ(config_file(), file_before);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(CommandsTest, UpdateConfigWriteFailureKeepsNewRecordAndSendsNoEvent) {
  // The configuration folder turns into a file: the write fails.
  fs::path dir = fs::path(home_) / ".tavrin";
  fs::remove_all(dir);
  // A plain file now occupies the folder's path, so config.json cannot be created beneath it.
  ASSERT_TRUE(write_file(dir, "not a folder"));
  auto r = call("update_config", parse(R"({"partial": {"ollamaTextModel": "m"}})"));
  ASSERT_FALSE(r);
  // Memory takes the new record even though saving failed, and it is not rolled back. The caller
  // learns of the failure from the error alone.
  EXPECT_EQ(memory_config().ollama_text_model, "m");
  EXPECT_TRUE(events().empty());
}

TEST_F(CommandsTest, UpdateConfigRootPathCreatesSubfoldersOnly) {
  fs::path root = fs::path(home_) / "elsewhere" / "lib";
  json::object partial;
  partial["rootPath"] = root.string();
  json::object args;
  args["partial"] = partial;
  // Neither "elsewhere" nor "lib" exists yet, so the command has to create the parents too.
  ASSERT_TRUE(call("update_config", args));
  for (const char* sub : {"inbox", "assets", "thumbnails"})
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  // The catalog store stays on the old root: set_root_path is the command that moves it.
  EXPECT_FALSE(fs::exists(root / "catalog.json"));
}

// Only a new, non-empty embedding model starts the model-change task (record the model, then
// rebuild, which ends with embedding-rebuild-complete).
TEST_F(CommandsTest, ModelChangeTaskOnlyForANewNonEmptyName) {
  auto count = [&](const char* name) {
    size_t n = 0;
    // The comparison yields 0 or 1, so adding it counts the matching events.
    for (const auto& e : events()) n += e.name == name;
    return n;
  };
  auto wait_for = [&](const char* name, size_t n) {
    // Polls for at most 1000 rounds of 5 ms, about five seconds. The count is returned either way,
    // so a timeout shows up as a failed comparison in the caller.
    for (int i = 0; i < 1000 && count(name) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count(name);
  };
  auto set_model = [&](const char* model) {
    json::object partial;
    partial["ollamaEmbeddingModel"] = model;
    json::object args;
    args["partial"] = partial;
    // A fatal failure here leaves only the lambda; the test body goes on.
    ASSERT_TRUE(call("update_config", args));
  };

  set_model("nomic-embed-text");
  EXPECT_EQ(wait_for("embedding-rebuild-complete", 1), 1u);
  EXPECT_EQ(embeddings_->model(), "nomic-embed-text");

  // The same name again, then the empty name: nothing is checked or rebuilt.
  set_model("nomic-embed-text");
  set_model("");
  set_model("");
  // A change that starts a task is the marker that earlier ones would have run by now.
  set_model("mxbai-embed-large");
  EXPECT_EQ(wait_for("embedding-rebuild-complete", 2), 2u);
  // Leaves time for a surplus rebuild to report itself before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count("embedding-rebuild-complete"), 2u);
  // One for each of the five set_model calls: the repeated and empty names are still announced,
  // although they start no rebuild.
  EXPECT_EQ(count("config-changed"), 5u);
  EXPECT_EQ(embeddings_->model(), "mxbai-embed-large");
}

TEST_F(CommandsTest, SetRootPathToFreshFolderMovesCatalogStore) {
  fs::path root = fs::path(home_) / "new" / "library";
  json::object args;
  args["path"] = root.string();
  auto r = call("set_root_path", args);
  ASSERT_TRUE(r) << r.error().message;
  for (const char* sub : {"inbox", "assets", "thumbnails"})
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  // The catalog file must exist right after the move, even though the library is still empty.
  auto catalog = read_file(root / "catalog.json");
  ASSERT_TRUE(catalog);
  auto parsed = parse_catalog(*catalog);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->assets.empty());
  EXPECT_EQ(memory_config().root_path, root.string());
  EXPECT_NE(config_file().find(root.string()), std::string::npos);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "config-changed");

  // The store now writes to the new root.
  auto add = [](std::shared_ptr<AppState> s) -> Task<Status> {
    auto op = s->catalog.read();
    auto store = co_await std::move(op);
    Asset a;
    a.id = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
    a.file_name = "x.png";
    // The asset is added through the store held by the state, not a new one, because the root that
    // store uses is what is being tested.
    auto add_op = (*store)->add_asset(a);
    co_return co_await std::move(add_op);
  };
  ASSERT_TRUE(run_sync(add(state_)));
  EXPECT_EQ(parse_catalog(*read_file(root / "catalog.json"))->assets.size(), 1u);

  // A watcher runs for the new root, and moving again replaces it.
  std::weak_ptr<InboxWatcher> first = peek_watcher();
  EXPECT_FALSE(first.expired());
  args["path"] = (fs::path(home_) / "third").string();
  ASSERT_TRUE(call("set_root_path", args));
  EXPECT_TRUE(first.expired());  // dropped, and so stopped
  EXPECT_TRUE(peek_watcher());
}

TEST_F(CommandsTest, SetRootPathKeepsItsPathExactly) {
  fs::path root = fs::path(home_) / "trailing";
  json::object args;
  // The trailing slash must survive: the path is stored as text, without being normalised.
  args["path"] = root.string() + "/";
  ASSERT_TRUE(call("set_root_path", args));
  EXPECT_EQ(memory_config().root_path, root.string() + "/");
}

TEST_F(CommandsTest, SetRootPathUncreatableReturnsErrorWithNewRootStored) {
  fs::path blocker = fs::path(home_) / "plain-file";
  ASSERT_TRUE(write_file(blocker, "x"));
  // Nothing can be created beneath a plain file, whatever the permissions, so making the library
  // folders is bound to fail.
  std::string path = (blocker / "lib").string();
  json::object args;
  args["path"] = path;
  auto r = call("set_root_path", args);
  ASSERT_FALSE(r);
  // Leaving out the first letter accepts both "Not a directory" and "not a directory".
  EXPECT_NE(r.error().message.find("ot a directory"), std::string::npos) << r.error().message;
  // The new root is already in memory and on disk when creating the folders fails, and it stays
  // there. What comes after that step, the event and the watcher, does not happen.
  EXPECT_EQ(memory_config().root_path, path);
  auto file = json::parse_strict(config_file());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("rootPath").as_string(), path);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(peek_watcher());  // none was started
}

TEST_F(CommandsTest, GetCatalogStatsCountsByType) {
  // A separate store on the same root writes the catalog file directly, so the command has to
  // notice content that did not pass through the state's own store.
  CatalogStore store{fs::path(initial_.root_path)};
  Catalog c;
  auto asset = [](AssetType t, char digit) {
    Asset a;
    a.id = std::string("00000000-0000-4000-8000-00000000000") + digit;
    a.type = t;
    a.file_name = a.id + ".bin";
    return a;
  };
  c.assets = {asset(AssetType::Website, '1'), asset(AssetType::Image, '2'),
              asset(AssetType::Image, '3')};
  ASSERT_TRUE(store.write_sync(c));
  auto r = call("get_catalog_stats");
  ASSERT_TRUE(r) << r.error().message;
  // The website has no counter of its own and appears only in the total: 2 images + 1 website = 3.
  EXPECT_EQ(json::to_compact(*r), R"({"images":2,"pdfs":0,"total":3,"vectors":0,"videos":0})");

  c.assets.push_back(asset(AssetType::Pdf, '4'));
  c.assets.push_back(asset(AssetType::Video, '5'));
  c.assets.push_back(asset(AssetType::Vector, '6'));
  ASSERT_TRUE(store.write_sync(c));
  // The four counters add up to 2 + 1 + 1 + 1 = 5, and the website makes the total 6. The second
  // write must be seen, so the first answer may not be reused.
  EXPECT_EQ(json::to_compact(*call("get_catalog_stats")),
            R"({"images":2,"pdfs":1,"total":6,"vectors":1,"videos":1})");
}

// Pictures, drawings and PDFs can be described; videos and web pages never count.
TEST_F(CommandsTest, DescriptionStatsCountTheDescribableAndDescribeRestNeedsAModel) {
  CatalogStore store{fs::path(initial_.root_path)};
  Catalog c;
  auto asset = [](AssetType t, char digit, bool enriched) {
    Asset a;
    a.id = std::string("00000000-0000-4000-8000-00000000000") + digit;
    a.type = t;
    a.file_name = a.id + ".bin";
    a.ai_enriched = enriched;
    return a;
  };
  // Describable are items 1, 2, 3 and 4; of these, 1 and 4 are described, giving 4 and 2. The
  // video is marked as enriched but must raise neither number.
  c.assets = {asset(AssetType::Image, '1', true),   asset(AssetType::Image, '2', false),
              asset(AssetType::Vector, '3', false), asset(AssetType::Pdf, '4', true),
              asset(AssetType::Video, '5', true),   asset(AssetType::Website, '6', false)};
  ASSERT_TRUE(store.write_sync(c));
  auto r = call("get_description_stats");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::to_compact(*r), R"({"describable":4,"described":2,"running":false})");

  auto refused = call("describe_rest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No text or vision model configured");
  // The flag is set by hand, so the busy state can be tested without a real run or a model server.
  state_->describing = true;  // a run is going on
  // A vision model alone satisfies the model check, so the next refusal can only come from the
  // running flag.
  ASSERT_TRUE(call("update_config", parse(R"({"partial": {"ollamaVisionModel": "llava"}})")));
  EXPECT_EQ(json::to_compact(*call("get_description_stats")),
            R"({"describable":4,"described":2,"running":true})");
  auto busy = call("describe_rest");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "The library is being described already");
  state_->describing = false;
}

TEST_F(CommandsTest, GetStatusReflectsProcessingCount) {
  EXPECT_EQ(json::to_compact(*call("get_status")), R"({"processing":false,"queueSize":0})");
  // queueSize repeats this counter, and processing is true once it is above zero.
  state_->processing_count = 3;
  EXPECT_EQ(json::to_compact(*call("get_status")), R"({"processing":true,"queueSize":3})");
}

TEST_F(CommandsTest, RebuildWithoutModelIsRefusedSilently) {
  auto r = call("rebuild_embeddings");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No embedding model configured");
  // The refusal goes to the caller only; listeners hear nothing.
  EXPECT_TRUE(events().empty());
}

TEST_F(CommandsTest, DispatcherRefusesBadArgumentsBeforeRunning) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"update_config", "{}"},
      {"set_root_path", "{}"},
      {"set_root_path", R"({"path": 5})"},
      {"set_root_path", R"({"path": null})"},
      {"no_such_command", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto r = call(c.name, parse(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(memory_config(), initial_);
  }
  EXPECT_TRUE(events().empty());
}

// The shell-facing handler runs each invocation as a task and answers once.
TEST_F(CommandsTest, HandlerAnswersThroughTheShell) {
  // The handler receives a function that yields the state, so it can be installed before the state
  // exists.
  shell_->set_command_handler(make_command_handler([this] { return state_; }));
  std::promise<CommandResult> answer;
  // A promise can be set only once, so a second answer would throw. Waiting on the future also
  // keeps the captured promise alive until the answer has arrived.
  shell_->invoke("get_status", json::object(), [&](CommandResult r) { answer.set_value(r); });
  auto r = answer.get_future().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_compact(*r), R"({"processing":false,"queueSize":0})");

  std::promise<CommandResult> unknown;
  shell_->invoke("open_sesame", json::object(), [&](CommandResult r) { unknown.set_value(r); });
  EXPECT_FALSE(unknown.get_future().get());

  // With no state to work on, the handler must still answer, and with an error, or the caller
  // would wait forever.
  auto not_ready = make_command_handler([] { return std::shared_ptr<AppState>(); });
  std::promise<CommandResult> early;
  not_ready("get_status", json::object(), [&](CommandResult r) { early.set_value(r); });
  EXPECT_FALSE(early.get_future().get());
}

}  // namespace
}  // namespace tavrin
