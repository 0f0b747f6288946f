// IntentJournal: notes that a change touching several files of a library has begun, kept in the
// library's journal folder until the change is complete, so that a change cut off by a crash can
// be finished or undone when the program next starts (see ingest/recovery.hpp).
//
// Two changes keep notes:
//  - taking a file in: the inbox file's name and the asset's id and stored file name, noted
//    before the thumbnail is made and cleared once the asset is recorded and its sidecar gone;
//  - deleting an asset: its id and stored file name, noted (durably) before its record is
//    removed and cleared once its file, thumbnail and vector are gone.
//
// Each note is one small JSON file under a fresh random name, written whole through a temporary
// file and a rename, so a note is either there in full or not at all. Notes of one change are
// independent of every other's; there is no shared index to rewrite.
//
// Thread-safety: a value holding only the folder; every member is blocking and may be called
// from any thread; distinct notes never touch the same file.
#pragma once

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

struct Intent {
  enum class Kind { Take, Delete };
  Kind kind = Kind::Take;
  std::string id;          // the asset's id
  std::string file_name;   // its stored file name inside assets/
  std::string inbox_name;  // Take only: the file's name in the inbox

  bool operator==(const Intent&) const = default;
};

class IntentJournal {
 public:
  explicit IntentJournal(fs::path folder) : folder_(std::move(folder)) {}

  const fs::path& folder() const { return folder_; }

  // Writes a note of `intent` (creating the folder when missing) and returns its path, for
  // clear(). With `durable` the note reaches the storage device before this returns. Fails with
  // the write's error; no note is left then.
  Result<fs::path> note(const Intent& intent, bool durable) const;
  // Removes a note; a note already gone is no error.
  void clear(const fs::path& note) const;

  struct Entry {
    fs::path note;
    Intent intent;
  };
  // Every note in the folder, in no particular order. Temporaries of notes whose writing was cut
  // off are removed on the way; a note that cannot be read is left out and named in `unreadable`.
  struct Listing {
    std::vector<Entry> entries;
    std::vector<fs::path> unreadable;
  };
  Listing list() const;

 private:
  fs::path folder_;
};

// The JSON text of a note, and back.
std::string intent_to_json(const Intent& intent);
Result<Intent> intent_from_json(std::string_view text);

}  // namespace tavrin
