#include "ingest/inbox_watcher.hpp"

#include <unordered_set>

#include "app/state.hpp"
#include "base/runtime.hpp"
#include "ingest/fs_watcher.hpp"
#include "ingest/path_channel.hpp"
#include "ingest/processor.hpp"

namespace tavrin {
namespace {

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
                      std::shared_ptr<AppState> state) {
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
    auto processing = process_file(next->path, root, state);
    co_await std::move(processing);
    if (handled.size() > InboxWatcher::kHandledLimit) handled.clear();
  }
}

Task<void> scan_task(fs::path inbox, std::string root, std::shared_ptr<AppState> state) {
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
    auto processing = process_file(file, root, state);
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
  spawn(event_task(root, channel, state), "inbox events");
  spawn(scan_task(inbox, root, state), "inbox scan");
  return std::shared_ptr<InboxWatcher>(new InboxWatcher(std::move(*watcher), std::move(channel)));
}

}  // namespace tavrin
