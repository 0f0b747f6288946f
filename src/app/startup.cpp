#include "app/startup.hpp"

#include "app/reporter.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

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

// The set-up hook: runs once on the main thread before the event loop processes events.
Status setup(const std::shared_ptr<Shell>& shell, std::shared_ptr<AppState>& state_out) {
  TavrinConfig config = read_config_sync();
  fs::path root = config.root_path;
  ensure_directories_sync(root);
  auto catalog = std::make_shared<CatalogStore>(root);
  std::shared_ptr<EmbeddingStore> embeddings;  // the embedding store joins with the AI services
  std::string root_copy = config.root_path;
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

  spawn(run_status_reporter(state, kStatusItemId), "status reporter");
  logger().info("Tavrin ready ({} backend)", shell->backend_name());
  return {};
}

}  // namespace

Result<int> run(std::shared_ptr<Shell> shell, RunOptions options) {
  std::shared_ptr<AppState> state;
  auto hook = [&shell, &state]() -> Status { return setup(shell, state); };
  return shell->run(hook);
}

}  // namespace tavrin
