#include "app/reporter.hpp"

#include "ingest/inbox_count.hpp"
#include "shell/shell.hpp"

namespace tavrin {

std::string status_text(uint32_t n) {
  if (n == 0) return "Status: Idle";
  return "Processing (" + std::to_string(n) + ")...";
}

namespace {

// The files waiting in the library's inbox now.
Task<uint32_t> inbox_files(const std::shared_ptr<AppState>& state) {
  fs::path inbox;
  {
    auto read = state->config.read();
    auto config = co_await std::move(read);
    inbox = fs::path(config->root_path) / "inbox";
  }
  auto count = blocking([inbox] { return count_inbox_files(inbox); });
  co_return co_await std::move(count);
}

}  // namespace

Task<void> run_status_reporter(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
                               std::string status_item_id) {
  uint32_t waiting = 0;
  for (;;) {
    auto nap = sleep_for(std::chrono::seconds(1));
    co_await std::move(nap);
    uint32_t n = state->processing_count.load();
    state->emit("processing-status", ProcessingStatus::for_count(n).to_value());
    // The inbox is counted while files are processed; 0 is told once when that is over (files
    // that could not be taken in may stay there, but nothing works on them).
    if (n != 0 || waiting != 0) {
      waiting = 0;
      if (n != 0) {
        auto count = inbox_files(state);
        waiting = co_await std::move(count);
      }
      json::object o;
      o["waiting"] = waiting;
      state->emit("inbox-status", o);
    }
    if (shell) {
      // The shell changes the text on its main thread; wait for it so a stalled main thread
      // cannot pile up changes.
      auto set = [shell, status_item_id, text = status_text(n)] {
        shell->set_item_text(status_item_id, text);
      };
      auto op = on_main(*shell, std::move(set));
      co_await std::move(op);
    }
  }
}

}  // namespace tavrin
