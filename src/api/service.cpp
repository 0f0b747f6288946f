/*
 * Builds the route table once and takes each request through the checks in front of it. A request
 * first gets a chance at an immediate answer, and only what needs a task goes on to a route's
 * coroutine or the dashboard files. After construction nothing here changes, which is what lets
 * requests run concurrently without a lock.
 */
#include "api/service.hpp"

#include "api/body_reader.hpp"
#include "api/layers.hpp"

namespace tavrin::api {

ApiService::ApiService(std::shared_ptr<AppState> state, std::string token,
                       std::optional<fs::path> dashboard, uint64_t body_limit)
    : ApiService(std::move(state), std::move(token), std::move(dashboard), nullptr, body_limit) {}

ApiService::ApiService(std::shared_ptr<AppState> state, std::string token,
                       std::optional<fs::path> dashboard, std::shared_ptr<EventFeed> feed,
                       uint64_t body_limit)
    : ctx_{std::move(state), std::make_shared<const std::string>(std::move(token))},
      body_limit_(body_limit) {
  ctx_.feed = std::move(feed);
  // The handlers keep this pointer into the service itself, so the object must stay where it was
  // built; copying is deleted for that reason too.
  const ApiContext* c = &ctx_;
  using Now = ImmediateHandler;
  // Routes wrapped in Now can be answered inside answer_now(); the plain ones return a Task and
  // wait for handle(). The string argument is the {id} of the path, ignored by routes without one.
  router_.add("GET", "/api/health", Now([](Request&, std::string) { return health(); }));
  router_.add("GET", "/api/register",
              Now([c](Request&, std::string) { return register_token(*c); }));
  router_.add("POST", "/api/save", [c](Request& r, std::string) { return save(*c, r); });
  router_.add("GET", "/api/catalog", [c](Request& r, std::string) { return catalog(*c, r); });
  router_.add("GET", "/api/status", Now([c](Request& r, std::string) { return status(*c, r); }));
  router_.add("GET", "/api/inbox", [c](Request&, std::string) { return inbox(*c); });
  router_.add("GET", "/api/events", Now([c](Request& r, std::string) { return events(*c, r); }));
  router_.add("POST", "/api/search", [c](Request& r, std::string) { return search(*c, r); });
  router_.add("GET", "/api/search/status",
              [c](Request&, std::string) { return search_status(*c); });
  router_.add("DELETE", "/api/assets/{id}",
              [c](Request&, std::string id) { return delete_asset(*c, std::move(id)); });
  router_.add("PATCH", "/api/assets/{id}",
              [c](Request& r, std::string id) { return update_asset(*c, r, std::move(id)); });
  router_.add("GET", "/api/assets/{id}/file",
              [c](Request&, std::string id) { return asset_file(*c, std::move(id)); });
  router_.add("POST", "/api/assets/{id}/enrich",
              [c](Request&, std::string id) { return enrich_asset_again(*c, std::move(id)); });
  router_.add("POST", "/api/enrich",
              [c](Request& r, std::string) { return enrich_library(*c, r); });
  router_.add("GET", "/api/assets/{id}/similar",
              [c](Request& r, std::string id) { return similar_assets(*c, r, std::move(id)); });
  router_.add("GET", "/api/duplicates", [c](Request&, std::string) { return duplicates(*c); });
  router_.add("GET", "/api/assets/{id}/duplicates",
              [c](Request&, std::string id) { return asset_duplicates(*c, std::move(id)); });
  router_.add("GET", "/api/assets/{id}/thumbnail",
              [c](Request&, std::string id) { return asset_thumbnail(*c, std::move(id)); });
  if (dashboard) dashboard_.emplace(std::move(*dashboard));
}

// The order of the checks decides which refusal a request gets. The host check covers dashboard
// paths too, and its 403 leaves before `vary` is added.
std::optional<Response> ApiService::answer_now(Request& req) const {
  const std::string* host = req.header("host");
  if (!host || !host_allowed(*host)) return forbidden_response();
  // Matches by path alone, so a known path with the wrong method still counts as a route and does
  // not fall through to the dashboard.
  std::optional<Router::Match> m = router_.match(req.path());
  if (!m && dashboard_) return std::nullopt;  // files are read as a task
  std::optional<Response> r;
  // Comes before the token guard because browsers send preflights without the authorization
  // header.
  if (req.method == "OPTIONS") {
    r = empty_response(200);
  } else {
    // Stored on the request for the code that reads the body later, since a body need not announce
    // its length.
    req.body_limit = body_limit_;
    // The body-limit layer: an announced length above the limit is refused before anything,
    // the token guard included, reads a byte of it.
    if (declares_too_long_body(req))
      r = length_limit_response();
    else if (!auth_allows(req.path(), req.header("authorization"), *ctx_.token))
      r = unauthorized_response();
    else if (!m)
      r = empty_response(404);
    else
      r = router_.dispatch_now(req, *m);
  }
  // Empty when the route needs a task; handle() then adds the header itself.
  if (r) r->headers.push_back({"vary", std::string(kCorsVary)});
  return r;
}

Task<Response> ApiService::handle(Request& req) const {
  // Repeats every check, so handle() can be called without calling answer_now() first.
  if (auto now = answer_now(req)) co_return std::move(*now);
  std::optional<Router::Match> m = router_.match(req.path());
  // Without a dashboard answer_now() has already given the 404, so `dashboard_` is set here.
  if (!m) {
    auto op = dashboard_->handle(req);
    Response r = co_await std::move(op);
    co_return r;
  }
  auto op = router_.dispatch(req, *m);
  Response r = co_await std::move(op);
  r.headers.push_back({"vary", std::string(kCorsVary)});
  co_return r;
}

}  // namespace tavrin::api
