#include "app/startup.hpp"

#include "ai/embedding_store.hpp"
#include "api/server.hpp"
#include "api/web_dist.hpp"
#include "app/reporter.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ingest/inbox_watcher.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop");
  return l;
}

TraySpec tray_spec() {
  TraySpec spec;
  spec.identifier = "tavrin-tray";
  spec.tooltip = "Tavrin";
  spec.items = {
      {"open_dashboard", "Open Dashboard", true, false},
      {"settings", "Settings...", true, false},
      {"", "", true, true},
      {kStatusItemId, "Status: Idle", false, false},
      {"", "", true, true},
      {"quit", "Quit Tavrin", true, false},
  };
  return spec;
}

// The HTTP server task: serves until the process ends; a failure to bind or serve is logged and
// the rest of the program carries on without the API.
Task<void> run_http_server(std::shared_ptr<AppState> state, uint16_t port, std::string token,
                           std::optional<fs::path> dashboard) {
  auto op = api::start_server(std::move(state), port, std::move(token), std::move(dashboard));
  Status st = co_await std::move(op);
  if (!st) logger().error("Server error: {}", st.error().message);
}

// The watcher-start task: starts the inbox watcher for `root` and stores it in the state's slot,
// dropping any previous watcher. Without a watcher the program runs on; set_root_path can start
// one later.
Task<void> start_inbox_watcher(std::string root, std::shared_ptr<AppState> state) {
  std::string inbox = root + "/inbox";
  auto watcher = InboxWatcher::start(inbox, root, state);
  if (!watcher) {
    logger().error("Failed to start inbox watcher: {}", watcher.error().message);
    co_return;
  }
  auto lock = state->watcher.lock();
  auto slot = co_await std::move(lock);
  *slot = std::move(*watcher);
  logger().info("Inbox watcher started");
}

// The set-up hook: runs once on the main thread before the event loop processes events.
Status setup(const std::shared_ptr<Shell>& shell, std::shared_ptr<AppState>& state_out,
             std::shared_ptr<EmbeddingStore>& embeddings_out) {
  TavrinConfig config = read_config_sync();
  fs::path root = config.root_path;
  ensure_directories_sync(root);
  auto catalog = std::make_shared<CatalogStore>(root);
  auto embeddings = std::make_shared<EmbeddingStore>(root);
  // Vectors of another model cannot be compared with new ones: clear them before anything can
  // search or add. The outcome does not stop start-up.
  if (!config.ollama_embedding_model.empty())
    (void)embeddings->check_model(config.ollama_embedding_model);
  embeddings_out = embeddings;
  std::string root_copy = config.root_path;
  uint16_t port = config.port;
  std::string token = config.token;
  auto state = std::make_shared<AppState>(std::move(config), std::move(catalog),
                                          std::move(embeddings), shell);
  state_out = state;

  auto weak_shell = std::weak_ptr<Shell>(shell);
  auto on_menu = [weak_shell](const std::string& id) {
    auto sh = weak_shell.lock();
    if (!sh) return;
    if (id == "quit") sh->quit(0);
  };
  if (auto st = shell->create_tray(tray_spec(), on_menu); !st) return st;

  auto dashboard = api::find_web_dist();
  spawn(run_http_server(state, port, std::move(token), std::move(dashboard)), "http server");
  spawn(start_inbox_watcher(root_copy, state), "watcher start");
  spawn(run_status_reporter(state, kStatusItemId), "status reporter");
  logger().info("Tavrin ready ({} backend)", shell->backend_name());
  return {};
}

}  // namespace

Result<int> run(std::shared_ptr<Shell> shell, RunOptions options) {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EmbeddingStore> embeddings;
  auto hook = [&shell, &state, &embeddings]() -> Status { return setup(shell, state, embeddings); };
  auto result = shell->run(hook);
  // The process ends without unwinding; write the embedding changes still waiting for the
  // background writer.
  if (embeddings) (void)embeddings->flush();
  return result;
}

}  // namespace tavrin
