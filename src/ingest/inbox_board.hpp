// InboxBoard: what one inbox watcher knows about the files of its inbox beyond what the folder
// itself shows — which file is settling, held for its writer, being taken in, or waiting to be
// tried again after a failure — so that the inbox can be listed with what becomes of each file;
// and the reports already made, so that a file left in the inbox is logged once (at info level,
// "Left <name> in the inbox: <reason>") rather than at every look.
//
// Entries are keyed by file name (the inbox is one folder). A name is forgotten when its file
// leaves the inbox, so a new file dropped under it is reported afresh. Every change, and every
// notification about the folder (touch()), moves the generation on.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrin {

class InboxBoard {
 public:
  enum class Phase : uint8_t {
    Settling,    // changed a moment ago; taken in once it stays unchanged
    Writing,     // a writer has it open; taken in once it is closed
    Processing,  // being taken in now
    Retrying,    // taking it in failed; it is tried again after a pause
    Resting,     // handed over and left (not an asset as it stands)
  };
  struct Note {
    Phase phase = Phase::Settling;
    std::string failure;  // the last failure's message (Retrying)
  };

  void set_phase(const std::string& name, Phase phase);
  // Taking the file in failed with `message`: it waits to be tried again. Logged once.
  void failed(const std::string& name, const std::string& message);
  // The file was passed over for `reason` (empty: nothing to tell). Logged once per reason.
  void refused(const std::string& name, const std::string& reason);
  // The file left the inbox (taken in, removed, renamed away).
  void forget(const std::string& name);
  // Something in the folder may have changed.
  void touch() { generation_.fetch_add(1, std::memory_order_relaxed); }

  std::optional<Note> note(const std::string& name) const;
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    Note note;
    std::string reported;  // the last reason logged for this file
  };
  // Logs `reason` for `name` unless it was the last one logged. REQUIRES: mu_ held.
  void report_locked(Entry& e, const std::string& name, const std::string& reason);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace tavrin
