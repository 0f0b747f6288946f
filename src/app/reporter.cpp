#include "app/reporter.hpp"

#include "shell/shell.hpp"

namespace tavrin {

std::string status_text(uint32_t n) {
  if (n == 0) return "Status: Idle";
  return "Processing (" + std::to_string(n) + ")...";
}

Task<void> run_status_reporter(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
                               std::string status_item_id) {
  for (;;) {
    auto nap = sleep_for(std::chrono::seconds(1));
    co_await std::move(nap);
    uint32_t n = state->processing_count.load();
    state->emit("processing-status", ProcessingStatus::for_count(n).to_value());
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
