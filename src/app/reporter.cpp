#include "app/reporter.hpp"

#include "shell/shell.hpp"

namespace tavrin {

std::string status_text(uint32_t n) {
  if (n == 0) return "Status: Idle";
  return "Processing (" + std::to_string(n) + ")...";
}

namespace {

// The running watcher, if any.
Task<std::shared_ptr<InboxWatch>> current_watch(const std::shared_ptr<AppState>& state) {
  auto lock = state->watcher.lock();
  auto slot = co_await std::move(lock);
  co_return *slot;
}

// What the inbox-status event tells of a listing.
struct InboxTally {
  uint32_t waiting = 0;
  uint32_t refused = 0;
};

// The catalog's newest version: it moves whenever a file taken in is recorded.
Task<uint64_t> catalog_version(const std::shared_ptr<AppState>& state) {
  auto op = state->catalog.read();
  auto store = co_await std::move(op);
  co_return *store ? (*store)->version() : 0;
}

InboxTally tally(const std::vector<InboxFile>& files) {
  InboxTally t;
  for (const InboxFile& f : files) ++(f.state == InboxFile::State::Waiting ? t.waiting : t.refused);
  return t;
}

}  // namespace

Task<void> run_status_reporter(std::shared_ptr<AppState> state, std::shared_ptr<Shell> shell,
                               std::string status_item_id) {
  // The inbox is listed again when the watcher saw a change, and every round while files are
  // processed; the inbox-status event goes out when the listing changed, every round while files
  // are processed, and once more when that is over (with waiting 0: files that could not be
  // taken in may stay there, but nothing works on them). `waiting` counts only while processing,
  // so that a follower shows an import's progress; `refused` counts the files that will not be
  // taken in as they stand, always.
  std::vector<InboxFile> listed;
  const InboxWatch* listed_watch = nullptr;  // identity only: holding it would keep it watching
  uint64_t listed_generation = 0;
  bool was_processing = false;
  for (;;) {
    auto nap = sleep_for(std::chrono::seconds(1));
    co_await std::move(nap);
    uint32_t n = state->processing_count.load();
    state->emit("processing-status", ProcessingStatus::for_count(n).to_value());

    auto watch_op = current_watch(state);
    std::shared_ptr<InboxWatch> watch = co_await std::move(watch_op);
    const uint64_t generation = watch ? watch->inbox_generation() : 0;
    const bool stale = watch.get() != listed_watch || generation != listed_generation;
    if (n != 0 || was_processing || stale) {
      std::vector<InboxFile> files;
      // A file recorded while the inbox is listed may be listed as waiting although its
      // asset-added event goes out first, and a follower would count it twice: the listing is
      // taken again until the catalog stayed the same throughout (three tries at most).
      for (int tries = 0; watch && tries < 3; ++tries) {
        auto before_op = catalog_version(state);
        const uint64_t before = co_await std::move(before_op);
        auto list = blocking([watch] { return watch->list_inbox(); });
        files = co_await std::move(list);
        auto after_op = catalog_version(state);
        if (co_await std::move(after_op) == before) break;
      }
      const bool changed = files != listed;
      listed = std::move(files);
      listed_watch = watch.get();
      listed_generation = generation;
      if (n != 0 || was_processing || changed) {
        InboxTally t = tally(listed);
        json::object o;
        o["refused"] = t.refused;
        o["waiting"] = n != 0 ? t.waiting : 0;
        state->emit("inbox-status", o);
      }
    }
    was_processing = n != 0;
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
