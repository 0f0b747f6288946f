// The API's route handlers. Each takes the shared context and the request (and the decoded
// `{id}` where the route has one) and answers a whole response; failures are answered as the
// routes define them, never thrown.
//
// Thread-safety: handlers run concurrently on the server's threads; they reach shared data only
// through the application state's locks, taken in the order config, catalog, embeddings.
#pragma once

#include <memory>
#include <string>

#include "api/catalog_answer.hpp"
#include "api/event_feed.hpp"
#include "api/http_message.hpp"
#include "state/state.hpp"

namespace tavrin::api {

struct ApiContext {
  std::shared_ptr<AppState> state;
  // Read once at start; never changes while the server runs.
  std::shared_ptr<const std::string> token;
  std::shared_ptr<CatalogAnswer> catalog_answer = std::make_shared<CatalogAnswer>();
  // The change feed; null when the program has none (then /api/events answers 503).
  std::shared_ptr<EventFeed> feed;
};

// Token hand-out and liveness.
Response health();
Response register_token(const ApiContext& ctx);

// Items from page-capture clients, written into the inbox.
Task<Response> save(const ApiContext& ctx, Request& req);

// The catalog, the processing status and single assets.
// Both answer from a cached body with an entity tag: 304 to a matching If-None-Match, gzip when
// accepted.
Task<Response> catalog(const ApiContext& ctx, const Request& req);
Response status(const ApiContext& ctx, const Request& req);
Task<Response> delete_asset(const ApiContext& ctx, std::string id);
Task<Response> update_asset(const ApiContext& ctx, Request& req, std::string id);
Task<Response> asset_file(const ApiContext& ctx, std::string id);
Task<Response> asset_thumbnail(const ApiContext& ctx, std::string id);

// Removes the vector stored under `id` and persists the embedding store; failures are ignored.
// Takes the embeddings lock for writing (the caller may hold catalog, never the reverse).
Task<void> remove_embedding(const ApiContext& ctx, const std::string& id);

// The assets nearest to one asset by their stored vectors, with their records:
// {"results":[{"asset":{…},"id":…,"score":…},…]}, best first, the asset itself left out.
// ?limit=N (1 to 200, default 20); 400 for another limit, 404 for an unknown id, 409 when the
// asset has no vector yet, each with {"error": …}.
Task<Response> similar_assets(const ApiContext& ctx, const Request& req, std::string id);

// Duplicates, from the hash index. GET /api/duplicates answers
// {"groups":[{"ids":[…],"kind":"exact"},{"distance":N,"ids":[…],"kind":"near"},…],
//  "indexed":n,"total":m}: exact groups (equal content hashes) then near groups (perceptual hashes
// within the threshold, library/duplicate_groups.hpp), ids in catalog order, `indexed` the assets
// the index has hashes for and `total` the catalog's size. GET /api/assets/{id}/duplicates answers
// {"results":[{"asset":{…},"distance":N,"id":…,"kind":"exact"|"near"},…]}, exact copies first,
// then near ones nearest first, the asset itself left out; 404 {"error": …} for an unknown id.
Task<Response> duplicates(const ApiContext& ctx);
Task<Response> asset_duplicates(const ApiContext& ctx, std::string id);

// Describing again. POST /api/assets/{id}/enrich describes the asset now and answers 200 with
// its record (as PATCH answers it); 404 unknown id, 409 a video or web page or no model for it,
// 502 the model server or the catalog failed, each with {"error": …}.
// POST /api/enrich {"scope": "undescribed" | "all"} starts describing the library in the
// background and answers 202 {"scope": …, "total": n}; 400 bad JSON or scope, 409 no model or a
// run already going on. Progress goes out as events.
Task<Response> enrich_asset_again(const ApiContext& ctx, std::string id);
Task<Response> enrich_library(const ApiContext& ctx, Request& req);

// The files in the library's inbox: {"files":[{"name":…,"reason":…,"size":…,"state":"waiting" |
// "refused"},…]}, names sorted; hidden uploads in progress, temporary files and sidecars left out.
Task<Response> inbox(const ApiContext& ctx);

// The change feed as Server-Sent Events: 200 with a stream that follows the head, resuming after
// the request's Last-Event-ID when there is one.
Response events(const ApiContext& ctx, const Request& req);

// Semantic search. While the vectors are still being read at start-up a search waits for them,
// and the status answers at once with "loading": true and "indexed": 0 (the member appears only
// then, so the settled answer is unchanged).
Task<Response> search(const ApiContext& ctx, Request& req);
Task<Response> search_status(const ApiContext& ctx);

// True when `file` lies inside `folder`, comparing whole path components (both canonical).
bool path_inside(const fs::path& folder, const fs::path& file);

}  // namespace tavrin::api
