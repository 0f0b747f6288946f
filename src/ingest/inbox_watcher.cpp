#include "ingest/inbox_watcher.hpp"

#include <mutex>
#include <unordered_set>

#include "base/runtime.hpp"
#include "ingest/fs_watcher.hpp"
#include "ingest/path_channel.hpp"
#include "ingest/processor.hpp"
#include "library/layout.hpp"
#include "state/state.hpp"

namespace tavrin {
namespace {

// The paths one of a watcher's two tasks is processing right now. A file dropped while the
// start-up scan runs is seen by both tasks; without this both would take it in, the second
// failing on a file already moved and leaving a stray thumbnail.
class InFlight {
 public:
  bool claim(const std::string& path) {
    std::lock_guard lk(mu_);
    return paths_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lk(mu_);
    paths_.erase(path);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> paths_;
};

// Processes `path` unless the watcher's other task is processing it; false when passed over.
Task<bool> process_claimed(fs::path path, std::string root, std::shared_ptr<AppState> state,
                           std::shared_ptr<InFlight> in_flight) {
  const std::string key = path.native();
  if (!in_flight->claim(key)) co_return false;
  try {
    auto processing = process_file(path, root, state);
    co_await std::move(processing);
  } catch (...) {
    in_flight->release(key);
    throw;
  }
  in_flight->release(key);
  co_return true;
}

// Runs on the file-system watcher's thread: only decides "regular file now?" and queues.
void on_event(const std::shared_ptr<PathChannel>& channel, Result<FsEvent> event) {
  if (!event) return;
  if (event->kind != FsEventKind::Create && event->kind != FsEventKind::Modify) return;
  for (auto& path : event->paths) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;  // follows symbolic links
    (void)channel->send(std::move(path));          // false: closed, the path is dropped
  }
}

Task<void> event_task(std::string root, std::shared_ptr<PathChannel> channel,
                      std::shared_ptr<AppState> state, std::shared_ptr<InFlight> in_flight) {
  std::unordered_set<std::string> handled;
  for (;;) {
    auto next_op = channel->receive();
    std::optional<QueuedPath> next = co_await std::move(next_op);
    if (!next) break;
    const std::string key = next->path.native();
    if (handled.contains(key)) continue;
    auto due = next->queued_at + InboxWatcher::kSettle;
    if (std::chrono::steady_clock::now() < due) {
      auto settle = sleep_for(due - std::chrono::steady_clock::now());
      co_await std::move(settle);
    }
    std::error_code ec;
    if (!fs::exists(next->path, ec)) continue;  // vanished: not remembered
    handled.insert(key);
    auto processing = process_claimed(next->path, root, state, in_flight);
    bool processed = co_await std::move(processing);
    if (!processed) handled.erase(key);  // the scan was taking it: as good as vanished
    if (handled.size() > InboxWatcher::kHandledLimit) handled.clear();
  }
}

Task<void> scan_task(fs::path inbox, std::string root, std::shared_ptr<AppState> state,
                     std::shared_ptr<InFlight> in_flight) {
  auto list = blocking([inbox]() {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (fs::is_regular_file(it->path(), fec)) files.push_back(it->path());
    }
    return files;
  });
  std::vector<fs::path> files = co_await std::move(list);
  for (auto& file : files) {
    // Listed earlier; the event task may have taken it since.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    auto processing = process_claimed(file, root, state, in_flight);
    co_await std::move(processing);
  }
}

}  // namespace

InboxWatcher::InboxWatcher(std::unique_ptr<FsWatcher> watcher, std::shared_ptr<PathChannel> channel)
    : fs_watcher_(std::move(watcher)), channel_(std::move(channel)) {}

InboxWatcher::~InboxWatcher() {
  // Closing first releases a callback blocked on a full queue, so the watcher thread can stop.
  channel_->close();
  fs_watcher_.reset();
}

Result<std::shared_ptr<InboxWatcher>> InboxWatcher::start(fs::path inbox, std::string root,
                                                          std::shared_ptr<AppState> state) {
  auto channel = std::make_shared<PathChannel>(kQueueCapacity);
  auto callback = [channel](Result<FsEvent> event) { on_event(channel, std::move(event)); };
  auto watcher = FsWatcher::watch(inbox, std::move(callback));
  if (!watcher) return std::unexpected(watcher.error());
  auto in_flight = std::make_shared<InFlight>();
  spawn(event_task(root, channel, state, in_flight), "inbox events");
  spawn(scan_task(inbox, root, state, in_flight), "inbox scan");
  return std::shared_ptr<InboxWatcher>(new InboxWatcher(std::move(*watcher), std::move(channel)));
}

Task<Status> replace_inbox_watcher(std::shared_ptr<AppState> state, std::string root) {
  std::string inbox = LibraryLayout::watched_inbox(root);
  auto started = InboxWatcher::start(fs::path(inbox), root, state);
  if (!started) co_return std::unexpected(started.error());
  auto lock = state->watcher.lock();
  auto slot = co_await std::move(lock);
  *slot = std::move(*started);  // the previous watcher stops here
  co_return Status{};
}

}  // namespace tavrin
