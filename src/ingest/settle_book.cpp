/*
 * Keeps booked paths in a table beside a queue ordered by due time; an entry's due mirrors its
 * queue key, so due times change only through schedule(). note() books changes, next_ready()
 * stamps each due file again before handing one over, and returned() settles, rests or forgets it.
 * A path handed over has no due time, so it cannot come up again before returned() is called.
 */
#include "ingest/settle_book.hpp"

#include <algorithm>
#include <vector>

namespace tavrin {

namespace {

// Whether the change itself says the content is being written.
bool writes(InboxChange change, const FileStamp& stamp) {
  return change == InboxChange::Written ||
         (change == InboxChange::Created && stamp.size == 0);  // opened to be written
}

}  // namespace

SettleBook::SettleBook(Timing timing, Stamper stamper)
    : timing_(timing), stamper_(std::move(stamper)) {}

// The old pair of due time and path must leave the queue before due is overwritten: a stale one
// could outlive its entry and make entries_.at() throw in next_ready().
void SettleBook::schedule(const std::string& path, Entry& e, std::optional<Clock::time_point> due) {
  if (e.due) queue_.erase({*e.due, path});
  e.due = due;
  if (due) queue_.insert({*due, path});
}

void SettleBook::forget(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  schedule(path, it->second, std::nullopt);
  entries_.erase(it);
}

// Leaves the writer flags to the caller, and clears the back-off so that a changed file which
// fails starts from first_retry.
void SettleBook::settle_anew(const std::string& path, Entry& e, const FileStamp& stamp,
                             Clock::time_point changed) {
  e.state = State::Settling;
  e.stamp = stamp;
  e.changed = changed;
  e.backoff = Clock::duration{0};
  schedule(path, e, changed + timing_.settle);
}

void SettleBook::note(const std::string& path, InboxChange change, Clock::time_point at) {
  auto it = entries_.find(path);
  if (change == InboxChange::Removed) {
    // A path being processed is left to returned(), which looks at the file itself.
    if (it != entries_.end() && it->second.state != State::HandedOver) forget(path);
    return;
  }
  FileStamp stamp = stamper_(path);
  if (!stamp.exists()) {
    if (it != entries_.end() && it->second.state != State::HandedOver) forget(path);
    return;
  }
  if (change == InboxChange::Retry) {
    if (it != entries_.end() || stopping_) return;  // already known: its own state decides
    // Starts out resting with a back-off already set: by default it is due after 2 s, and a
    // failure then makes the next wait 4 s.
    Entry& e = entries_[path];
    e.state = State::Resting;
    e.stamp = stamp;
    e.changed = at;
    e.backoff = timing_.first_retry;
    schedule(path, e, at + e.backoff);
    prune_if_large();
    return;
  }

  if (change == InboxChange::Listed) {
    if (it != entries_.end()) return;  // its notifications know better
    Entry& e = entries_[path];
    e.writer_open = !stopping_;
    e.writer_guessed = e.writer_open;
    settle_anew(path, e, stamp, at);
    prune_if_large();
    return;
  }

  const bool content = change == InboxChange::Written || change == InboxChange::Created;
  if (it == entries_.end()) {
    Entry& e = entries_[path];
    e.writer_open = writes(change, stamp);
    settle_anew(path, e, stamp, at);
    prune_if_large();
    return;
  }
  Entry& e = it->second;
  if (writes(change, stamp)) {
    e.writer_open = true;
    e.writer_guessed = false;
  } else if (change == InboxChange::Closed || e.writer_guessed) {
    e.writer_open = false;
    e.writer_guessed = false;
  }
  switch (e.state) {
    case State::HandedOver:
      // returned() compares the file with what was handed over.
      e.changed = std::max(e.changed, at);
      return;
    case State::Resting:
      if (!content && stamp == e.stamp) return;  // nothing happened to the file itself
      settle_anew(path, e, stamp, std::max(e.changed, at));
      return;
    case State::Settling:
      if (content || stamp != e.stamp) {
        e.stamp = stamp;
        e.changed = std::max(e.changed, at);
      }
      // Needed even when nothing changed, since next_ready() may have moved the due time out for a
      // writer: with a change at 10 s and due at 70 s, a close at 12 s brings it back to 10.5 s,
      // which has already passed.
      schedule(path, e, e.changed + timing_.settle);
      return;
  }
}

std::optional<std::string> SettleBook::next_ready(Clock::time_point now) {
  while (!queue_.empty() && queue_.begin()->first <= now) {
    std::string path = queue_.begin()->second;
    Entry& e = entries_.at(path);
    schedule(path, e, std::nullopt);
    FileStamp stamp = stamper_(path);
    if (!stamp.exists()) {
      entries_.erase(path);
      continue;
    }
    if (stamp != e.stamp) {
      // Changed since it was last seen, with or without a notification: wait again.
      settle_anew(path, e, stamp, now);
      continue;
    }
    const Clock::duration grace = e.writer_guessed ? timing_.guess_grace : timing_.writer_grace;
    // By default a file changed at 0 s by a writer that was seen comes due at 0.5 s, is moved to
    // 60 s and then handed over. A retry is resting, so it skips this wait.
    if (e.state == State::Settling && e.writer_open && !stopping_ && now < e.changed + grace) {
      schedule(path, e, e.changed + grace);  // a close brings it forward
      continue;
    }
    e.state = State::HandedOver;
    return path;
  }
  return std::nullopt;
}

void SettleBook::returned(const std::string& path, HandOverEnd end, Clock::time_point now) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  FileStamp stamp = stamper_(path);
  if (!stamp.exists()) {
    forget(path);  // taken in, or removed meanwhile
    return;
  }
  // The file was not tried, so its back-off is kept and a later failure goes on doubling it.
  if (end == HandOverEnd::Busy) {
    e.state = State::Settling;
    e.stamp = stamp;
    schedule(path, e, now + timing_.settle);
    return;
  }
  // The writer flags stay as note() left them during the hand-over, so a writer seen meanwhile
  // still holds the file back.
  if (stamp != e.stamp) {
    // Not the file that was handed over (rewritten, or a new file under the same name).
    settle_anew(path, e, stamp, now);
    return;
  }
  // Nothing may rest after stop(); a retry booked here would keep the queue from running empty.
  if (stopping_) {
    forget(path);
    return;
  }
  e.state = State::Resting;
  e.writer_open = false;
  e.writer_guessed = false;
  if (end == HandOverEnd::Failed) {
    // By default the waits run 2 s, 4 s, 8 s and so on to 256 s, then stay at 300 s.
    e.backoff = e.backoff == Clock::duration{0}
                    ? timing_.first_retry
                    : std::min<Clock::duration>(e.backoff * 2, timing_.max_retry);
    schedule(path, e, now + e.backoff);
  } else {
    e.backoff = Clock::duration{0};
    schedule(path, e, std::nullopt);
  }
}

SettleBook::Standing SettleBook::standing(const std::string& path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return Standing::Unknown;
  switch (it->second.state) {
    case State::Settling:
      return it->second.writer_open && !stopping_ ? Standing::Writing : Standing::Settling;
    case State::HandedOver:
      return Standing::HandedOver;
    case State::Resting:
      break;
  }
  return Standing::Resting;
}

std::optional<SettleBook::Clock::time_point> SettleBook::next_wake() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first;
}

void SettleBook::stop() {
  stopping_ = true;
  std::vector<std::string> resting;
  for (const auto& [path, e] : entries_)
    if (e.state == State::Resting) resting.push_back(path);
  // A second pass, because forget() erases from the table the first one walks.
  for (const auto& path : resting) forget(path);
}

// Resting paths are forgotten when their removal is noticed; should notifications have been
// lost, look at the files themselves once the book grows large.
void SettleBook::prune_if_large() {
  if (entries_.size() <= prune_at_) return;
  std::vector<std::string> gone;
  for (const auto& [path, e] : entries_)
    if (e.state == State::Resting && !stamper_(path).exists()) gone.push_back(path);
  for (const auto& path : gone) forget(path);
  // Doubling keeps these full scans rare: with 1500 paths left, the next one waits until more than
  // 3000 are booked.
  prune_at_ = std::max(kFirstPrune, entries_.size() * 2);
}

}  // namespace tavrin
