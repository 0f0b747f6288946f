/*
 * Keeps one entry per file name under mu_: the watcher's calls move its phase as the file settles,
 * is processed, fails or leaves, and note() reads it back for the listing. Each change is made
 * inside a locked block, and touch() moves the generation on after the lock is released. Log lines
 * go through report_locked, which compares against the reason stored in the entry.
 */
#include "ingest/inbox_board.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace tavrin {
namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::watcher");
  return l;
}

}  // namespace

void InboxBoard::report_locked(Entry& e, const std::string& name, const std::string& reason) {
  // An empty reason leaves the stored one in place, so the same reason stays silent afterwards;
  // reasons A, B, A give three lines.
  if (reason.empty() || e.reported == reason) return;
  e.reported = reason;
  logger().info("Left {} in the inbox: {}", utf8_lossy(name), reason);
}

void InboxBoard::set_phase(const std::string& name, Phase phase) {
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[name];
    e.note.phase = phase;
    if (phase != Phase::Retrying) e.note.failure.clear();
  }
  touch();
}

void InboxBoard::failed(const std::string& name, const std::string& message) {
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[name];
    e.note.phase = Phase::Retrying;
    // The message reaches only the listing; the logged text is fixed, so a different message does
    // not log again.
    e.note.failure = message;
    // One line however often it fails again: the processor logs each failure itself.
    report_locked(e, name, "Could not take it in; it will be tried again after a pause");
  }
  touch();
}

void InboxBoard::refused(const std::string& name, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[name];
    e.note.phase = Phase::Resting;
    e.note.failure.clear();
    report_locked(e, name, reason);
  }
  touch();
}

void InboxBoard::forget(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    entries_.erase(name);
  }
  touch();
}

std::optional<InboxBoard::Note> InboxBoard::note(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // Returned by value, so the caller holds nothing inside the map once the lock is gone.
  return it->second.note;
}

}  // namespace tavrin
