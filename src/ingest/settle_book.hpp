// SettleBook: the inbox watcher's record of the paths it has been told about, from the first
// notification until their file has left the inbox.
//
// A path is in one of three states:
//  - settling: its file changed recently. It is ready to be handed over once the file has stayed
//    the same (its FileStamp: inode, size, modification time) for the settling time since its
//    last change — a copy that goes on writing keeps pushing that moment on. A file that a writer
//    was seen writing (a write notification, or a creation that left it empty) must moreover have
//    been closed by that writer, or left untouched for the writer grace: a slow copy over a
//    network share that pauses longer than the settling time is not taken half-written, and a
//    writer that never closes does not hold the file back for ever. A file the start-up scan
//    found freshly changed is held too, on a guess, but only for the shorter guess grace: the
//    folder is already watched when the scan looks, so a writer that goes on writing is seen
//    doing so (and is then waited for like any other), while a file finished just before the
//    program started is not held for a whole writer grace. The notifications the watcher gets are
//    the better witness, so the guess also gives way to any of them that is not a write (a close,
//    a rename into the folder), and a file the watcher already knows keeps its own state.
//  - handed over: the processor has it.
//  - resting: it was handed over and is still in the inbox — passed over (not an asset, empty, a
//    link) or failed. A notification that shows no change of the file itself is ignored, so our
//    own put-back of a file, or an attribute change, does not start it again; a real change makes
//    it settle anew. A failed file is tried again after a back-off that doubles from first_retry
//    up to max_retry, since what failed it (a full disk, a catalog that could not be written) may
//    have passed.
// A path whose file has gone — removed, or taken into the library — is forgotten, so a file
// dropped later under the same name is handled like any other.
//
// The waits of many paths run side by side: each path has its own due time, and next_ready()
// hands over whichever is due first. Times are given by the caller and stamps come from the
// function given at construction, so the book can be driven without a clock or a disk.
//
// Thread-safety: none; the book belongs to the watcher's event task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "ingest/file_stamp.hpp"
#include "ingest/inbox_change.hpp"

namespace tavrin {

// How a hand-over ended.
enum class HandOverEnd : uint8_t {
  Taken,       // the file was taken into the library
  PassedOver,  // not an asset (or reported and left): nothing to do until it changes
  Failed,      // processing failed; the file is (back) in the inbox
  Busy,        // another task was processing the path: look again later
};

class SettleBook {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timing {
    Clock::duration settle = std::chrono::milliseconds(500);
    Clock::duration writer_grace = std::chrono::seconds(60);
    Clock::duration guess_grace = std::chrono::seconds(5);
    Clock::duration first_retry = std::chrono::seconds(2);
    Clock::duration max_retry = std::chrono::minutes(5);
  };
  using Stamper = std::function<FileStamp(const std::string& path)>;

  SettleBook(Timing timing, Stamper stamper);

  // Books a notification about `path` that happened at `at`.
  void note(const std::string& path, InboxChange change, Clock::time_point at);

  // The path to hand over now, if one is ready, marked as handed over; paths found unchanged but
  // held back, changed, or gone are rescheduled or forgotten on the way. Each returned path
  // REQUIRES a matching returned() call.
  std::optional<std::string> next_ready(Clock::time_point now);
  // How the hand-over of `path` ended.
  void returned(const std::string& path, HandOverEnd end, Clock::time_point now);

  // When next_ready() may next have something; nullopt when nothing is scheduled.
  std::optional<Clock::time_point> next_wake() const;

  // No more notifications will come: resting paths are forgotten and the writer grace no longer
  // holds settling ones back.
  void stop();

  // Where `path` stands, for telling the user.
  enum class Standing : uint8_t {
    Unknown,     // not booked
    Settling,    // waiting for the file to stay unchanged
    Writing,     // unchanged but held for a writer that has it open
    HandedOver,  // with the processor
    Resting,     // passed over, or failed and waiting for its retry
  };
  Standing standing(const std::string& path) const;

  // Paths booked in any state.
  size_t size() const { return entries_.size(); }
  // True when no path is scheduled (nothing settling, no retry pending).
  bool nothing_scheduled() const { return queue_.empty(); }

 private:
  enum class State : uint8_t { Settling, HandedOver, Resting };
  struct Entry {
    State state = State::Settling;
    FileStamp stamp;  // as last seen
    Clock::time_point changed{};
    std::optional<Clock::time_point> due;
    bool writer_open = false;
    bool writer_guessed = false;  // writer_open rests only on the start-up scan's guess
    Clock::duration backoff{0};
  };

  void schedule(const std::string& path, Entry& e, std::optional<Clock::time_point> due);
  void forget(const std::string& path);
  void settle_anew(const std::string& path, Entry& e, const FileStamp& stamp,
                   Clock::time_point changed);
  void prune_if_large();

  Timing timing_;
  Stamper stamper_;
  bool stopping_ = false;
  size_t prune_at_ = kFirstPrune;
  std::unordered_map<std::string, Entry> entries_;
  std::set<std::pair<Clock::time_point, std::string>> queue_;

  static constexpr size_t kFirstPrune = 1000;
};

}  // namespace tavrin
