// LibraryLayout: the names of the folders and files inside a library root — the inbox that is
// watched, the assets and thumbnails folders, catalog.json, embeddings.json, an asset's file and
// thumbnail, the journal of changes in progress and the temporary names of uploads. Every other
// part of the program asks this type for a path instead of spelling the names itself.
//
// Paths are the root joined with a name (`root / "assets"`), with no other normalisation and no
// access to the disk. The one exception is the watched inbox, which is the root's text followed by
// "/inbox" exactly as given (see watched_inbox()).
//
// Thread-safety: an immutable value; every member may be called from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace tavrin {

class LibraryLayout {
 public:
  explicit LibraryLayout(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }

  // root/inbox, root/assets, root/thumbnails.
  fs::path inbox() const;
  fs::path assets() const;
  fs::path thumbnails() const;
  // The three folders above, in the order they are created.
  std::array<fs::path, 3> folders() const;

  // root/catalog.json, root/embeddings.json.
  fs::path catalog() const;
  fs::path embeddings() const;
  // Where an unreadable catalog is set aside: root/catalog.corrupt-<stamp>.json for n < 2,
  // root/catalog.corrupt-<stamp>-<n>.json otherwise (n counts the names already taken).
  fs::path catalog_set_aside(std::string_view stamp, int n) const;

  // assets/<file_name>: an asset's stored file.
  fs::path asset_file(std::string_view file_name) const;
  // thumbnails/<id>_thumb.jpg: an asset's thumbnail.
  fs::path thumbnail(std::string_view id) const;
  // <id>_thumb.jpg: the thumbnail's name inside the thumbnails folder.
  static std::string thumbnail_name(std::string_view id);
  // The id a thumbnail's name stands for; nullopt for a name that is not one.
  static std::optional<std::string> thumbnail_id(std::string_view name);

  // root/.journal: notes of changes in progress (IntentJournal).
  fs::path journal() const;

  // An upload is written into the inbox under a hidden temporary name and renamed to `name` once
  // complete: ".tavrin-save-" followed by `name`. Hidden names are never taken in.
  static std::string upload_temp_name(std::string_view name);
  // The name an upload's temporary name stands for; nullopt for any other name.
  static std::optional<std::string> upload_final_name(std::string_view temp_name);

  // The inbox the watcher watches: the root text followed by "/inbox", as given (no
  // normalisation, so a root ending in '/' gives "//inbox").
  static std::string watched_inbox(std::string_view root_text);

 private:
  fs::path root_;
};

}  // namespace tavrin
