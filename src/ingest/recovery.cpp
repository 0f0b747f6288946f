#include "ingest/recovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/log.hpp"
#include "base/plain_name.hpp"
#include "base/side_by_side.hpp"
#include "base/view_set.hpp"
#include "ingest/file_types.hpp"
#include "ingest/put_back.hpp"
#include "ingest/sidecar.hpp"
#include "library/catalog_store.hpp"
#include "library/embedding_store.hpp"
#include "library/intent_journal.hpp"
#include "library/layout.hpp"
#include "state/trash.hpp"

namespace tavrin {
namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::recovery");
  return l;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool remove_file(const fs::path& p) { return ::unlink(p.c_str()) == 0; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().native());
  return names;
}

// <uuid>.<ext> with an extension the processor takes: the names it gives stored files.
bool stored_name_form(const std::string& name) {
  if (name.size() < 38 || name[36] != '.') return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = name[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return ext_to_type().contains(name.substr(37));
}

struct Library {
  LibraryLayout layout;
  // Views into the records of the catalog view recover_library holds throughout: at 100,000
  // assets, copying every id and file name was most of the time a start-up spent here.
  ViewSet ids;
  ViewSet files;
  Trash* trash = nullptr;  // where a deleted asset's file goes; null: deleted for good
};

void finish_uploads(const LibraryLayout& layout, RecoverySummary& sum) {
  const fs::path inbox = layout.inbox();
  for (const std::string& name : names_in(inbox)) {
    std::optional<std::string> final_name = LibraryLayout::upload_final_name(name);
    if (!final_name) continue;
    const fs::path temp = inbox / name;
    // The sidecar goes into place before its upload, and only once both are written whole.
    bool complete = !final_name->ends_with(".meta.json") &&
                    present(inbox / (*final_name + ".meta.json")) && !present(inbox / *final_name);
    if (!complete) {
      if (remove_file(temp)) {
        logger().info("Removed the unfinished upload {} from the inbox", name);
        ++sum.uploads_dropped;
      }
    } else if (::rename(temp.c_str(), (inbox / *final_name).c_str()) == 0) {
      logger().info("Finished saving {} in the inbox", *final_name);
      ++sum.uploads_finished;
    } else {
      logger().error("Could not finish saving {}: {}", *final_name, os_error_text(errno));
    }
  }
}

// Moves a stored file back into the inbox as `name` (or a free variant of it).
bool return_file(const Library& lib, const std::string& stored, const std::string& name,
                 std::string_view tag, RecoverySummary& sum) {
  Result<fs::path> back =
      put_back_into_inbox(lib.layout.asset_file(stored), lib.layout.inbox(), name, tag);
  if (!back) {
    logger().error("Could not return {} to the inbox: {}", stored, back.error().message);
    return false;
  }
  logger().warn("Returned {} to the inbox as {}: it was never recorded", stored,
                back->filename().string());
  ++sum.returned;
  return true;
}

// Finishes or undoes one noted change; false when the note must stay for another attempt.
bool settle_note(const Library& lib, const Intent& intent, EmbeddingStore* embeddings,
                 RecoverySummary& sum) {
  if (!is_plain_file_name(intent.id) || !is_plain_file_name(intent.file_name) ||
      (intent.kind == Intent::Kind::Take && !is_plain_file_name(intent.inbox_name))) {
    logger().warn("A journal note names a path outside its folder; dropped it");
    return true;
  }
  const bool recorded = lib.ids.contains(intent.id);
  const fs::path thumb = lib.layout.thumbnail(intent.id);
  if (intent.kind == Intent::Kind::Take) {
    if (recorded) {
      const fs::path file = lib.layout.inbox() / intent.inbox_name;
      if (!present(file) && remove_file(sidecar_path_for(file))) {
        logger().info("Removed the sidecar of {}, taken in as {}", intent.inbox_name, intent.id);
        ++sum.sidecars;
      }
      return true;
    }
    (void)remove_file(thumb);
    if (!present(lib.layout.asset_file(intent.file_name))) return true;  // never moved
    return return_file(lib, intent.file_name, intent.inbox_name, intent.id, sum);
  }
  if (recorded) return true;  // the record was never removed: nothing was deleted
  (void)discard_file(lib.trash, lib.layout.asset_file(intent.file_name),
                     "the file of asset " + intent.id);
  (void)remove_file(thumb);  // made from the file again, should it come back from the trash
  if (embeddings) embeddings->remove(intent.id);
  logger().info("Finished deleting asset {}", intent.id);
  ++sum.deletions;
  sum.deleted_ids.push_back(intent.id);
  return true;
}

void sweep(const Library& lib, RecoverySummary& sum) {
  for (const std::string& name : names_in(lib.layout.thumbnails())) {
    std::optional<std::string> id = LibraryLayout::thumbnail_id(name);
    if (!id || lib.ids.contains(*id)) continue;
    if (remove_file(lib.layout.thumbnails() / name)) ++sum.thumbnails;
  }
  for (const std::string& name : names_in(lib.layout.assets())) {
    if (lib.files.contains(name) || !stored_name_form(name)) continue;
    (void)return_file(lib, name, name, name.substr(0, 8), sum);
  }
}

}  // namespace

RecoverySummary recover_library(const fs::path& root, const CatalogStore& catalog,
                                EmbeddingStore* embeddings, Trash* trash) {
  RecoverySummary sum;
  Library lib{LibraryLayout(root), {}, {}, trash};
  finish_uploads(lib.layout, sum);

  // The store sets an unreadable catalog aside when it is created, leaving an empty one: every
  // file would then look unrecorded, so nothing is touched until the user has looked at it.
  if (std::optional<fs::path> aside = catalog.set_aside_file()) {
    logger().error(
        "Left the library as it is: its catalog could not be read and was set aside as {}",
        aside->string());
    return sum;
  }
  std::shared_ptr<const CatalogView> records = catalog.view_sync();
  // Two sets of a whole catalog's records: mostly waiting on memory, so one on each of two cores.
  run_side_by_side(
      [&] {
        lib.ids = ViewSet(records->size());
        for (const auto& entry : records->entries) lib.ids.insert(entry->asset.id);
      },
      [&] {
        lib.files = ViewSet(records->size());
        for (const auto& entry : records->entries) lib.files.insert(entry->asset.file_name);
      });

  IntentJournal journal(lib.layout.journal());
  IntentJournal::Listing notes = journal.list();
  for (const fs::path& p : notes.unreadable)
    logger().warn("Journal note {} cannot be read; left as it is", p.string());
  for (const IntentJournal::Entry& entry : notes.entries)
    if (settle_note(lib, entry.intent, embeddings, sum)) journal.clear(entry.note);

  sweep(lib, sum);
  if (embeddings && sum.deletions > 0) {
    Status saved = embeddings->persist();
    if (!saved) logger().error("Could not write the embeddings: {}", saved.error().message);
  }
  if (sum.thumbnails > 0) logger().info("Removed {} thumbnails without a record", sum.thumbnails);
  return sum;
}

}  // namespace tavrin
