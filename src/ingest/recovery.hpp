// Library recovery: finishes or undoes, at start-up, the changes that a crash cut off, so that
// afterwards every file the library was given is in the inbox, or in assets/ with its record, and
// nothing is left that belongs to no record.
//
// How taking a file in stays safe. The processor works in this order, and a crash (the process
// killed at any instant) can stop it between any two steps:
//   1. note the intent in the journal (IntentJournal: the asset's id, its stored name and the
//      inbox file's name);
//   2. make the thumbnail (thumbnails/<id>_thumb.jpg);
//   3. move the inbox file to assets/<id>.<ext> (one rename);
//   4. append the record to catalog.json (one rename of a complete catalog.tmp);
//   5. remove the sidecar from the inbox;
//   6. clear the note.
// A note without a record means steps 2 to 4 did not all happen: the thumbnail is removed and the
// file, if it reached assets/, goes back to the inbox under its old name, beside its sidecar, to
// be taken in again. A note with a record means only steps 5 and 6 may be missing: the sidecar
// is removed (unless a new file of that name has arrived) and the note cleared. A failure without
// a crash is undone the same way by the processor itself, at once.
//
// How a deletion stays completable. The delete route notes the asset's id and stored name
// durably before the catalog write that removes the record, then removes the file, the
// thumbnail and the vector, then clears the note. A note whose id is still recorded means the
// record was never removed (the deletion was never answered): the note is dropped. A note whose
// id is gone means the deletion was acknowledged, or about to be: its file goes to the trash (or
// is deleted when there is none), its thumbnail and vector are removed now.
//
// How an upload stays whole. The save route writes the upload and its sidecar under hidden
// temporary names (LibraryLayout::upload_temp_name), renames the sidecar into place and then the
// upload. An upload temporary beside its sidecar was complete and only lacked its rename, which is
// done now; any other temporary is removed.
//
// Beyond the notes, two sweeps catch what older versions, lost notes or power loss left:
// thumbnails whose id has no record are removed, and files in assets/ that carry the processor's
// naming (<uuid>.<ext>) but no record are returned to the inbox — never deleted. Other files in
// assets/ are left alone, and so are vectors, whose store keeps what it is given. When the catalog
// could not be read (the store set it aside), nothing but the uploads is touched: without the
// records, nothing can be told apart.
//
// REQUIRES: nothing else works on the library: run it at start-up before the inbox watcher and
// the HTTP API start. Blocking. Every action is logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace tavrin {

class CatalogStore;
class EmbeddingStore;
class Trash;

struct RecoverySummary {
  size_t returned = 0;          // files moved from assets/ back to the inbox
  size_t sidecars = 0;          // sidecars of recorded assets removed
  size_t deletions = 0;         // deletions completed
  size_t thumbnails = 0;        // thumbnails without a record removed
  size_t uploads_finished = 0;  // uploads renamed into place
  size_t uploads_dropped = 0;   // upload temporaries removed
  // The assets whose deletion was completed: their vectors go too (by recover_library when it
  // is given the embeddings, else by the caller once it has read them).
  std::vector<std::string> deleted_ids;

  bool operator==(const RecoverySummary&) const = default;
};

// `trash` receives the files of deletions being completed; null: they are deleted for good.
RecoverySummary recover_library(const fs::path& root, const CatalogStore& catalog,
                                EmbeddingStore* embeddings, Trash* trash = nullptr);

}  // namespace tavrin
