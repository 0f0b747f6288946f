// GET /api/catalog, GET /api/status, and the single-asset routes: DELETE and PATCH
// /api/assets/{id}, GET /api/assets/{id}/file and /thumbnail.
#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "base/json.hpp"
#include "base/plain_name.hpp"
#include "library/asset.hpp"
#include "library/intent_journal.hpp"
#include "library/layout.hpp"

namespace tavrin::api {

namespace {

Task<std::string> copy_root(const ApiContext& ctx) {
  auto op = ctx.state->config.read();
  auto config = co_await std::move(op);
  co_return config->root_path;
}

// A header value must not carry line breaks or other control characters.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

struct FileRead {
  int status = 200;  // 200, 400 or 404
  std::string bytes;
};

// Resolves `name` inside `folder` canonically and reads it: 404 when either cannot be resolved
// or the file cannot be read, 400 when the file lies outside the folder.
FileRead read_inside(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) return {404, {}};
  fs::path file = fs::canonical(base / name, ec);
  if (ec) return {404, {}};
  if (!path_inside(base, file)) return {400, {}};
  Result<std::string> bytes = read_file(file);
  if (!bytes) return {404, {}};
  return {200, std::move(*bytes)};
}

// Served files are the library's content, possibly taken from web pages: never let one run as a
// page in this server's origin (which could then read the token from /api/register).
void add_content_guards(Response& r) {
  r.headers.push_back({"x-content-type-options", "nosniff"});
  r.headers.push_back({"content-security-policy", "sandbox; default-src 'none'"});
}

}  // namespace

bool path_inside(const fs::path& folder, const fs::path& file) {
  auto f = file.begin();
  for (auto it = folder.begin(); it != folder.end(); ++it, ++f) {
    if (it->empty()) continue;  // a trailing separator of the folder
    if (f == file.end() || *f != *it) return false;
  }
  return true;
}

Task<Response> catalog(const ApiContext& ctx, const Request& req) {
  std::shared_ptr<const CatalogView> view;
  {
    auto op = ctx.state->catalog.read();
    auto store = co_await std::move(op);
    view = (*store)->view_if_current();
    if (!view) {
      auto view_op = (*store)->view();
      view = co_await std::move(view_op);
    }
  }
  // The body is made once per catalog version; later requests share it.
  std::shared_ptr<const CachedBody> body = ctx.catalog_answer->cached(view->version);
  if (!body) {
    auto make = [answer = ctx.catalog_answer, view] { return answer->body_for(view); };
    auto op = blocking(std::move(make));
    body = co_await std::move(op);
  }
  if (gzip_pending(req, *body)) {
    auto zip = [body] { (void)body->gzip(); };
    auto op = blocking(std::move(zip));
    co_await std::move(op);
  }
  co_return answer_cached(req, *body);
}

Response status(const ApiContext& ctx, const Request& req) {
  ProcessingStatus now = ctx.state->status();
  // The body depends on the count alone, so the count names it.
  CachedBody body(std::make_shared<const std::string>(json::to_compact(now.to_value())),
                  "status-" + std::to_string(now.queue_size), "application/json");
  return answer_cached(req, body);
}

// A deletion is noted in the library's journal, durably, before the record goes, and the note is
// cleared once the file, the thumbnail and the vector are gone too: a deletion cut off by a crash
// after its record was removed is completed at the next start (ingest/recovery.hpp), even though
// the route would now answer 404 for it.
Task<Response> delete_asset(const ApiContext& ctx, std::string id) {
  auto root_op = copy_root(ctx);
  fs::path root = co_await std::move(root_op);
  const LibraryLayout layout(root);
  const IntentJournal journal(layout.journal());

  auto lock_op = ctx.state->catalog.read();
  auto store = co_await std::move(lock_op);  // held to the end of the request
  // Runs once the asset is found, on a blocking thread, before the write that removes it.
  auto note = std::make_shared<std::optional<fs::path>>();
  auto note_deletion = [journal, note](const Asset& a) -> Status {
    Result<fs::path> written =
        journal.note(Intent{Intent::Kind::Delete, a.id, a.file_name, ""}, /*durable=*/true);
    if (!written) return std::unexpected(written.error());
    *note = *written;
    return {};
  };
  auto remove_op = (*store)->remove_asset(id, std::move(note_deletion));
  Result<Asset> removed = co_await std::move(remove_op);
  auto clear_note = [journal, note] {
    if (*note) journal.clear(**note);
    return 0;
  };
  if (!removed) {
    auto clear_op = blocking(clear_note);  // the record stays: nothing to complete
    co_await std::move(clear_op);
    co_return failure_response(removed.error());
  }

  // The file goes to the trash, so a deletion can be undone there; the thumbnail is made again
  // from the file should it come back, and is removed.
  std::string file_name = removed->file_name;
  auto discard = [layout, file_name, id, trash = ctx.state->trash] {
    if (is_plain_file_name(file_name))
      (void)discard_file(trash.get(), layout.asset_file(file_name), "the file of asset " + id);
    std::string thumb = LibraryLayout::thumbnail_name(id);
    if (is_plain_file_name(thumb)) (void)delete_file(layout.thumbnail(id));
  };
  auto discard_op = blocking(std::move(discard));
  co_await std::move(discard_op);

  auto embeddings_op = remove_embedding(ctx, id);
  co_await std::move(embeddings_op);
  auto clear_op = blocking(clear_note);
  co_await std::move(clear_op);
  co_return json_response(200, "{\"success\":true}");
}

Task<Response> update_asset(const ApiContext& ctx, Request& req, std::string id) {
  auto body_op = read_json_body(req);
  std::expected<json::value, Response> body = co_await std::move(body_op);
  if (!body) co_return std::move(body.error());
  Result<AssetUpdate> update = asset_update_from_json(*body);
  if (!update) co_return json_shape_refusal(update.error().message);

  auto lock_op = ctx.state->catalog.read();
  auto store = co_await std::move(lock_op);
  auto change = [u = std::move(*update)](Asset& a) { u.apply_to(a); };
  auto update_op = (*store)->update_asset(id, std::move(change));
  Result<Asset> updated = co_await std::move(update_op);
  if (!updated) co_return failure_response(updated.error());
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  write_asset_sorted(w, *updated);
  co_return json_response(200, std::move(out));
}

Task<Response> asset_file(const ApiContext& ctx, std::string id) {
  auto root_op = copy_root(ctx);
  fs::path root = co_await std::move(root_op);
  std::optional<Asset> asset;
  {
    auto lock_op = ctx.state->catalog.read();
    auto store = co_await std::move(lock_op);
    auto read = (*store)->view();
    std::shared_ptr<const CatalogView> view = co_await std::move(read);
    if (const Asset* found = view->find(id)) asset = *found;
  }
  if (!asset) co_return empty_response(404);
  auto read = [folder = LibraryLayout(root).assets(), name = asset->file_name] {
    return read_inside(folder, name);
  };
  auto read_op = blocking(std::move(read));
  FileRead got = co_await std::move(read_op);
  if (got.status != 200) co_return empty_response(static_cast<uint16_t>(got.status));
  Response r;
  r.headers.push_back({"content-type", valid_header_value(asset->mime_type)
                                           ? asset->mime_type
                                           : std::string("application/octet-stream")});
  add_content_guards(r);
  r.body = std::move(got.bytes);
  co_return r;
}

Task<Response> asset_thumbnail(const ApiContext& ctx, std::string id) {
  auto root_op = copy_root(ctx);
  fs::path root = co_await std::move(root_op);
  auto read = [folder = LibraryLayout(root).thumbnails(),
               name = LibraryLayout::thumbnail_name(id)] { return read_inside(folder, name); };
  auto read_op = blocking(std::move(read));
  FileRead got = co_await std::move(read_op);
  if (got.status != 200) co_return empty_response(static_cast<uint16_t>(got.status));
  Response r;
  r.headers.push_back({"content-type", "image/jpeg"});
  add_content_guards(r);
  r.body = std::move(got.bytes);
  co_return r;
}

}  // namespace tavrin::api
