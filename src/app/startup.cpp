#include "app/startup.hpp"

#include <functional>
#include <mutex>

#include "ai/document_text.hpp"
#include "api/server.hpp"
#include "api/web_dist.hpp"
#include "app/commands.hpp"
#include "app/embeddings_loader.hpp"
#include "app/gio_trash.hpp"
#include "app/reporter.hpp"
#include "base/free_memory.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/side_by_side.hpp"
#include "ingest/hash_backfill.hpp"
#include "ingest/inbox_watcher.hpp"
#include "ingest/media_runner.hpp"
#include "ingest/recovery.hpp"
#include "library/embedding_store.hpp"
#include "shell/control_channel.hpp"
#include "shell/embedded_files.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop");
  return l;
}

// Where commands find the shared state once set-up has registered it.
class StateSlot {
 public:
  void set(std::shared_ptr<AppState> s) {
    std::lock_guard lk(mu_);
    state_ = std::move(s);
  }
  std::shared_ptr<AppState> get() const {
    std::lock_guard lk(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
};

Task<void> open_dashboard(std::shared_ptr<Shell> shell, std::shared_ptr<AppState> state) {
  auto op = state->config.read();
  auto cfg = co_await std::move(op);
  // The browser may not open; nothing to tell the user from a tray menu.
  (void)shell->open_url(dashboard_url(cfg->port));
}

// Calls a function when it goes, however the scope ends.
struct CallAtExit {
  std::function<void()> fn;
  ~CallAtExit() { fn(); }
};

// The HTTP server task: serves until the process ends; a failure to bind or serve is logged and
// the rest of the program carries on without the API.
// `serving` is called once the server serves, or when the task ends without serving (a failed
// bind, an exception): the vectors wait for it.
Task<void> run_http_server(std::shared_ptr<AppState> state, uint16_t port, std::string token,
                           std::optional<fs::path> dashboard, std::shared_ptr<api::EventFeed> feed,
                           std::function<void()> serving) {
  CallAtExit at_exit{serving};  // a call after the first does nothing
  auto op = api::start_server(std::move(state), port, std::move(token), std::move(dashboard),
                              std::move(feed), serving);
  Status st = co_await std::move(op);
  if (!st) logger().error("Server error: {}", st.error().message);
}

// The watcher-start task. Without a watcher the program runs on; set_root_path can start one
// later.
Task<void> start_inbox_watcher(std::string root, std::shared_ptr<AppState> state) {
  auto op = replace_inbox_watcher(std::move(state), std::move(root));
  Status started = co_await std::move(op);
  if (!started) {
    logger().error("Failed to start inbox watcher: {}", started.error().message);
    co_return;
  }
  logger().info("Inbox watcher started");
}

// The set-up hook: runs once on the main thread before the event loop processes events.
Status setup(const std::shared_ptr<Shell>& shell, StateSlot& slot,
             std::shared_ptr<EmbeddingStore>& embeddings_out) {
  TavrinConfig config = read_config_sync();
  fs::path root = config.root_path;
  ensure_directories_sync(root);
  // A newcomer's first question is where things are: say it once.
  logger().info("Library: {}, drop files into {}/inbox; configuration: {}", config.root_path,
                config.root_path, (config_dir() / "config.json").string());
  auto catalog = std::make_shared<CatalogStore>(root);
  // The change feed hears every completed catalog write and every event the shell is sent.
  auto feed = std::make_shared<api::EventFeed>();
  catalog->observe(api::EventFeed::observer(feed));
  EventSink to_shell = Shell::event_sink(shell);
  EventSink events = [to_shell, feed](const std::string& name, const json::value& payload) {
    if (to_shell) to_shell(name, payload);
    feed->publish(name, payload);
  };
  // The vectors are read once the program serves (embeddings_loader.hpp).
  auto embeddings =
      std::make_shared<EmbeddingStore>(root, EmbeddingStore::Options{.defer_load = true});
  std::shared_ptr<Trash> trash = make_gio_trash();
  // The hashes by which duplicates are found: an asset removed from the catalog leaves the index;
  // entries of assets gone while the program was not running are dropped before anything is
  // taken in, and what the index lacks is computed in the background once the program runs.
  auto hashes = std::make_shared<HashIndex>(root);
  catalog->observe(HashIndex::observer(hashes));
  // Finish or undo what a crash cut off, before the watcher or the API can start new work on the
  // library (nothing else runs yet). The vectors of completed deletions go once they are read.
  // Recovery and the pruning only read the catalog and touch different files: side by side, as
  // each makes sets of the whole catalog's records (most of their time at a large library).
  RecoverySummary recovered;
  run_side_by_side([&] { recovered = recover_library(root, *catalog, nullptr, trash.get()); },
                   [&] { prune_hash_index(*hashes, *catalog->view_sync()); });
  embeddings_out = embeddings;
  std::string embedding_model = config.ollama_embedding_model;
  // Parsing a large catalog leaves its working memory free in the heap: back to the system.
  release_free_memory();
  auto catalog_for_hashes = catalog;
  std::string root_copy = config.root_path;
  uint16_t port = config.port;
  std::string token = config.token;
  auto state = std::make_shared<AppState>(std::move(config), std::move(catalog),
                                          std::move(embeddings), std::move(events));
  state->trash = std::move(trash);
  state->hashes = hashes;
  // Before any task that could want the vectors exists, so the reading has them first. It
  // begins once the server serves (embeddings_loader.hpp).
  std::function<void()> start_embeddings_load =
      begin_embeddings_load(state, std::move(embedding_model), std::move(recovered.deleted_ids));
  if (!start_embeddings_load)
    return fail(ErrorKind::Invalid, "the embeddings were in use before they were read");
  slot.set(state);

  auto weak_shell = std::weak_ptr<Shell>(shell);
  auto weak_state = std::weak_ptr<AppState>(state);
  auto on_menu = [weak_shell, weak_state](const std::string& id) {
    auto sh = weak_shell.lock();
    auto st = weak_state.lock();
    if (sh && st) handle_menu_item(sh, st, id);
  };
  if (auto st = shell->create_tray(tray_spec(), on_menu); !st) return st;

  // A stored PDF is read again (to describe it again) in the same isolated worker as a new one.
  set_pdf_text_reader(read_pdf_text_with_default_runner);
  auto dashboard = api::find_web_dist();
  spawn(run_http_server(state, port, std::move(token), std::move(dashboard), std::move(feed),
                        std::move(start_embeddings_load)),
        "http server");
  spawn(start_inbox_watcher(root_copy, state), "watcher start");
  restart_library_hash_backfill(hashes, catalog_for_hashes, root, state->events);
  spawn(run_status_reporter(state, shell, kStatusItemId), "status reporter");
  logger().info("Tavrin ready ({} backend)", shell->backend_name());
  return {};
}

}  // namespace

TraySpec tray_spec() {
  TraySpec spec;
  spec.identifier = "tavrin-tray";
  spec.tooltip = "Tavrin";
  if (auto icon = find_embedded("tray-icon.png")) spec.icon_png = std::string(icon->bytes);
  spec.items = {
      {kOpenDashboardItemId, "Open Dashboard", true, false},
      {kSettingsItemId, "Settings...", true, false},
      {"", "", true, true},
      {kStatusItemId, "Status: Idle", false, false},
      {"", "", true, true},
      {kQuitItemId, "Quit Tavrin", true, false},
  };
  return spec;
}

WindowSpec settings_window_spec() {
  WindowSpec spec;
  spec.label = "settings";
  spec.title = "Tavrin Settings";
  spec.width = 480;
  spec.height = 860;  // every row, the descriptions row included, fits without scrolling
  spec.page = "settings/index.html";
  return spec;
}

std::string dashboard_url(uint16_t port) { return "http://localhost:" + std::to_string(port); }

void open_settings_window(Shell& shell) {
  shell.activate();
  auto built = shell.show_window(settings_window_spec());
  if (!built) {
    logger().error("Failed to open settings window: {}", built.error().message);
    return;
  }
  if (*built) logger().info("Settings window opened");
}

void handle_menu_item(const std::shared_ptr<Shell>& shell, const std::shared_ptr<AppState>& state,
                      const std::string& id) {
  if (id == kOpenDashboardItemId) {
    spawn(open_dashboard(shell, state), "open dashboard");
  } else if (id == kSettingsItemId) {
    open_settings_window(*shell);
  } else if (id == kQuitItemId) {
    shell->quit(0);
  }
}

Result<int> run(std::shared_ptr<Shell> shell, RunOptions options) {
  // Closing a window hides it: every backend does this itself (Shell::show_window).
  auto slot = std::make_shared<StateSlot>();
  CommandHandler commands = make_command_handler([slot] { return slot->get(); });
  shell->set_command_handler(commands);
  std::shared_ptr<EmbeddingStore> embeddings;
  auto hook = [&shell, &slot, &options, &commands, &embeddings]() -> Status {
    if (auto st = setup(shell, *slot, embeddings); !st) return st;
    if (options.control_stdin) start_control_channel(shell, commands);
    if (options.open_settings) open_settings_window(*shell);
    return {};
  };
  auto result = shell->run(hook);
  // The process ends without unwinding; write the embedding changes still waiting for the
  // background writer.
  if (embeddings) (void)embeddings->flush();
  // Likewise the hash index's last changes (they could be computed again, but need not be).
  if (auto state = slot->get(); state && state->hashes) (void)state->hashes->flush();
  return result;
}

}  // namespace tavrin
