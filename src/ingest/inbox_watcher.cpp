#include "ingest/inbox_watcher.hpp"

#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/runtime.hpp"
#include "ingest/file_stamp.hpp"
#include "ingest/fs_watcher.hpp"
#include "ingest/inbox_board.hpp"
#include "ingest/inbox_listing.hpp"
#include "ingest/intake_ticket.hpp"
#include "ingest/path_channel.hpp"
#include "ingest/processor.hpp"
#include "ingest/settle_book.hpp"
#include "library/layout.hpp"
#include "state/state.hpp"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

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

// Processes `path` unless the watcher's other task is processing it (then Busy), and tells the
// board how it went (the board reports a file left in the inbox once).
Task<HandOverEnd> process_claimed(fs::path path, std::string root, std::shared_ptr<AppState> state,
                                  std::shared_ptr<InFlight> in_flight,
                                  std::shared_ptr<InboxBoard> board,
                                  std::function<void()> queued = {}) {
  const std::string key = path.native();
  const std::string name = path.filename().native();
  if (!in_flight->claim(key)) co_return HandOverEnd::Busy;
  board->set_phase(name, InboxBoard::Phase::Processing);
  Intake intake{IntakeOutcome::Failed, "interrupted"};
  try {
    auto processing = take_in(path, root, state, std::move(queued));
    intake = co_await std::move(processing);
  } catch (...) {
    in_flight->release(key);
    board->failed(name, "interrupted");
    throw;
  }
  in_flight->release(key);
  switch (intake.outcome) {
    case IntakeOutcome::Taken:
      board->forget(name);
      co_return HandOverEnd::Taken;
    case IntakeOutcome::PassedOver:
      board->refused(name, intake.reason);
      co_return HandOverEnd::PassedOver;
    case IntakeOutcome::Failed:
      break;
  }
  board->failed(name, intake.reason);
  co_return HandOverEnd::Failed;
}

// The intakes one of the watcher's tasks has begun and not yet seen end, oldest first. Each file
// is begun once the one before it has its record queued for the catalog (or has ended), so files
// are still taken in one after another and recorded in the order they were handed over; only the
// catalog write that finishes one file overlaps the work on the next, and the records queued
// while a write runs go out together in the next write. Belongs to one task.
class Intakes {
 public:
  // Room for the small files of a burst that are worked on while one catalog write runs (a write
  // of a large library takes a tenth of a second or more, a small picture a few milliseconds),
  // and for those of the next: with less, the task stops at each write and the writes alternate
  // between one record and many. A begun file holds no more than its record and its claim.
  static constexpr size_t kMaxBegun = 64;

  Intakes(std::string root, std::shared_ptr<AppState> state, std::shared_ptr<InFlight> in_flight,
          std::shared_ptr<InboxBoard> board)
      : root_(std::move(root)),
        state_(std::move(state)),
        in_flight_(std::move(in_flight)),
        board_(std::move(board)) {}

  // Begins the intake of `path` and returns once its record is queued or it has ended.
  Task<void> begin(fs::path path) {
    auto ticket = std::make_shared<IntakeTicket>();
    spawn(run(path, root_, state_, in_flight_, board_, ticket), "inbox intake");
    auto go_on = ticket->until_queued_or_ended();
    co_await std::move(go_on);
    begun_.emplace_back(std::move(path), std::move(ticket));
  }
  // Waits until the oldest intake has ended. REQUIRES: !empty().
  Task<void> wait_oldest() {
    auto ended = begun_.front().second->until_ended();
    co_await std::move(ended);
  }
  // The intakes that have ended, with how, taken off the list.
  std::vector<std::pair<fs::path, HandOverEnd>> take_ended() {
    std::vector<std::pair<fs::path, HandOverEnd>> ended;
    for (auto it = begun_.begin(); it != begun_.end();) {
      if (std::optional<HandOverEnd> end = it->second->end()) {
        ended.emplace_back(std::move(it->first), *end);
        it = begun_.erase(it);
      } else {
        ++it;
      }
    }
    return ended;
  }
  bool empty() const { return begun_.empty(); }
  bool full() const { return begun_.size() >= kMaxBegun; }

 private:
  static Task<void> run(fs::path path, std::string root, std::shared_ptr<AppState> state,
                        std::shared_ptr<InFlight> in_flight, std::shared_ptr<InboxBoard> board,
                        std::shared_ptr<IntakeTicket> ticket) {
    HandOverEnd end = HandOverEnd::Failed;
    try {
      auto processing =
          process_claimed(std::move(path), std::move(root), std::move(state), std::move(in_flight),
                          std::move(board), [ticket] { ticket->queued(); });
      end = co_await std::move(processing);
    } catch (...) {
      ticket->ended(HandOverEnd::Failed);
      throw;
    }
    ticket->ended(end);
  }

  const std::string root_;
  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<InFlight> in_flight_;
  const std::shared_ptr<InboxBoard> board_;
  std::deque<std::pair<fs::path, std::shared_ptr<IntakeTicket>>> begun_;
};

// Names the processor never takes in, dropped before they cost the event task anything: hidden
// files (the save endpoint's uploads in progress among them), sidecars and temporary files.
bool never_an_asset(const fs::path& path) {
  const std::string name = path.filename().native();
  return name.empty() || name.starts_with(".") || name.ends_with(".meta.json") ||
         name.ends_with(".tmp");
}

std::optional<InboxChange> change_of(FsEventKind kind) {
  switch (kind) {
    case FsEventKind::Create:
      return InboxChange::Created;
    case FsEventKind::Write:
      return InboxChange::Written;
    case FsEventKind::Modify:
      return InboxChange::Changed;
    case FsEventKind::Close:
      return InboxChange::Closed;
    case FsEventKind::Remove:
      return InboxChange::Removed;
    case FsEventKind::Access:
    case FsEventKind::Other:
      break;
  }
  return std::nullopt;
}

// Runs on the file-system watcher's thread: only sorts out what is worth booking, and queues.
void on_event(const std::shared_ptr<PathChannel>& channel, InboxBoard& board,
              Result<FsEvent> event) {
  if (!event) return;
  std::optional<InboxChange> change = change_of(event->kind);
  if (!change) return;
  for (auto& path : event->paths) {
    if (never_an_asset(path)) continue;
    board.touch();  // the listing may have changed
    if (*change != InboxChange::Removed) {
      // Folders are passed over; links are booked, to be reported and skipped, not followed.
      FileStamp::Kind kind = stamp_of(path).kind;
      if (kind != FileStamp::Kind::Regular && kind != FileStamp::Kind::Link) continue;
    }
    (void)channel->send(std::move(path), *change);  // false: closed, the path is dropped
  }
}

// Tells the board where a path the book has just heard about stands.
void show_standing(const SettleBook& book, InboxBoard& board, const QueuedPath& q) {
  const std::string name = q.path.filename().native();
  switch (book.standing(q.path.native())) {
    case SettleBook::Standing::Settling:
      board.set_phase(name, InboxBoard::Phase::Settling);
      return;
    case SettleBook::Standing::Writing:
      board.set_phase(name, InboxBoard::Phase::Writing);
      return;
    case SettleBook::Standing::Unknown:
      // Forgotten by the book: the file has left (a put-back also notes a removal first, but
      // the file is there again and keeps what was reported about it).
      if (!stamp_of(q.path).exists()) board.forget(name);
      return;
    case SettleBook::Standing::HandedOver:
    case SettleBook::Standing::Resting:
      return;
  }
}

Task<void> event_task(std::string root, std::shared_ptr<PathChannel> channel,
                      std::shared_ptr<AppState> state, std::shared_ptr<InFlight> in_flight,
                      std::shared_ptr<InboxBoard> board) {
  SettleBook::Timing timing;
  timing.settle = InboxWatcher::kSettle;
  timing.writer_grace = InboxWatcher::kWriterGrace;
  timing.guess_grace = InboxWatcher::kScanGuessGrace;
  timing.first_retry = InboxWatcher::kFirstRetry;
  timing.max_retry = InboxWatcher::kMaxRetry;
  SettleBook book(timing, [](const std::string& p) { return stamp_of(p); });
  auto book_it = [&book, &board](const QueuedPath& q) {
    if (q.path.empty()) return;
    book.note(q.path.native(), q.change, q.queued_at);
    show_standing(book, *board, q);
  };
  // Wakes the receive below when the next path falls due without a notification.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<Clock::time_point> armed;
  bool closed = false;
  Intakes intakes(root, state, in_flight, board);
  for (;;) {
    // Hand over whatever is ready, one file after another; what arrives meanwhile is booked
    // between files, so a path's wait runs while others are processed. Every intake begun has
    // ended before the task waits for news again.
    for (;;) {
      std::optional<std::string> ready = book.next_ready(Clock::now());
      if (ready) {
        auto begin = intakes.begin(fs::path(*ready));
        co_await std::move(begin);
      }
      if (!ready || intakes.full()) {
        if (intakes.empty()) break;
        // A path falling due soon is begun when it does, not after the write the begun files
        // wait for, so that it joins the next write.
        std::optional<Clock::time_point> next = ready ? std::nullopt : book.next_wake();
        if (next && *next <= Clock::now() + InboxWatcher::kSettle) {
          auto pause = sleep_for(*next - Clock::now());
          co_await std::move(pause);
        } else {
          auto oldest = intakes.wait_oldest();
          co_await std::move(oldest);
        }
      }
      for (auto& [path, end] : intakes.take_ended())
        book.returned(path.native(), end, Clock::now());
      while (std::optional<QueuedPath> q = channel->try_receive()) book_it(*q);
    }
    std::optional<Clock::time_point> next = book.next_wake();
    if (closed) {
      if (!next) break;  // every path queued before the stop has been dealt with
      auto pause = sleep_for(*next - Clock::now());
      co_await std::move(pause);
      continue;
    }
    if (next != armed) {
      armed = next;
      timer.cancel();
      if (next) {
        timer.expires_at(*next);
        timer.async_wait([channel](const boost::system::error_code& ec) {
          if (!ec) channel->wake();
        });
      }
    }
    auto receive = channel->receive();
    std::optional<QueuedPath> q = co_await std::move(receive);
    if (!q) {
      closed = true;
      timer.cancel();
      book.stop();
      continue;
    }
    if (q->path.empty()) armed.reset();  // a wake-up: look at the book afresh
    book_it(*q);
  }
}

Task<void> scan_task(fs::path inbox, std::string root, std::shared_ptr<AppState> state,
                     std::shared_ptr<InFlight> in_flight, std::shared_ptr<PathChannel> channel,
                     std::shared_ptr<InboxBoard> board) {
  auto list = blocking([inbox]() {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      FileStamp::Kind kind = stamp_of(it->path()).kind;
      if (kind == FileStamp::Kind::Regular || kind == FileStamp::Kind::Link)
        files.push_back(it->path());
    }
    return files;
  });
  std::vector<fs::path> files = co_await std::move(list);
  Intakes intakes(root, state, in_flight, board);
  // A file that failed goes to the event task, which tries it again after a back-off.
  auto hand_on_failures = [&intakes, &channel] {
    for (auto& [path, end] : intakes.take_ended())
      if (end == HandOverEnd::Failed) (void)channel->offer(path, InboxChange::Retry);
  };
  for (auto& file : files) {
    // Listed earlier; the event task may have taken it since.
    auto look = blocking([file] { return stamp_of(file); });
    FileStamp stamp = co_await std::move(look);
    if (!stamp.exists()) continue;
    // A file changed within the settling time may still be open to its writer, who may go on
    // writing after a pause: the event task takes it once it is closed (or after the grace).
    auto age = std::chrono::system_clock::now().time_since_epoch() -
               std::chrono::nanoseconds(stamp.mtime_ns);
    if (stamp.kind == FileStamp::Kind::Regular && age < InboxWatcher::kSettle) {
      (void)channel->offer(file, InboxChange::Listed);
      continue;
    }
    auto begin = intakes.begin(file);
    co_await std::move(begin);
    if (intakes.full()) {
      auto oldest = intakes.wait_oldest();
      co_await std::move(oldest);
    }
    hand_on_failures();
  }
  while (!intakes.empty()) {
    auto oldest = intakes.wait_oldest();
    co_await std::move(oldest);
    hand_on_failures();
  }
}

}  // namespace

InboxWatcher::InboxWatcher(std::unique_ptr<FsWatcher> watcher, std::shared_ptr<PathChannel> channel,
                           fs::path inbox, std::shared_ptr<InboxBoard> board)
    : fs_watcher_(std::move(watcher)),
      channel_(std::move(channel)),
      inbox_(std::move(inbox)),
      board_(std::move(board)) {}

std::vector<InboxFile> InboxWatcher::list_inbox() const {
  return list_inbox_files(inbox_, board_.get());
}

uint64_t InboxWatcher::inbox_generation() const { return board_->generation(); }

InboxWatcher::~InboxWatcher() {
  // Closing first releases a callback blocked on a full queue, so the watcher thread can stop.
  channel_->close();
  fs_watcher_.reset();
}

Result<std::shared_ptr<InboxWatcher>> InboxWatcher::start(fs::path inbox, std::string root,
                                                          std::shared_ptr<AppState> state) {
  auto channel = std::make_shared<PathChannel>(kQueueCapacity);
  auto board = std::make_shared<InboxBoard>();
  auto callback = [channel, board](Result<FsEvent> event) {
    on_event(channel, *board, std::move(event));
  };
  auto watcher = FsWatcher::watch(inbox, std::move(callback));
  if (!watcher) return std::unexpected(watcher.error());
  auto in_flight = std::make_shared<InFlight>();
  spawn(event_task(root, channel, state, in_flight, board), "inbox events");
  spawn(scan_task(inbox, root, state, in_flight, channel, board), "inbox scan");
  return std::shared_ptr<InboxWatcher>(
      new InboxWatcher(std::move(*watcher), std::move(channel), inbox, std::move(board)));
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
