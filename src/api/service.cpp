#include "api/service.hpp"

#include "api/layers.hpp"

namespace tavrin::api {

namespace {
Task<Response> ready(Response r) { co_return r; }
}  // namespace

ApiService::ApiService(std::shared_ptr<AppState> state, std::string token,
                       std::optional<fs::path> dashboard, uint64_t body_limit)
    : ctx_{std::move(state), std::make_shared<const std::string>(std::move(token))},
      body_limit_(body_limit) {
  const ApiContext* c = &ctx_;
  router_.add("GET", "/api/health", [](Request&, std::string) { return ready(health()); });
  router_.add("GET", "/api/register",
              [c](Request&, std::string) { return ready(register_token(*c)); });
  router_.add("POST", "/api/save", [c](Request& r, std::string) { return save(*c, r); });
  router_.add("GET", "/api/catalog", [c](Request&, std::string) { return catalog(*c); });
  router_.add("GET", "/api/status", [c](Request&, std::string) { return ready(status(*c)); });
  router_.add("POST", "/api/search", [c](Request& r, std::string) { return search(*c, r); });
  router_.add("GET", "/api/search/status",
              [c](Request&, std::string) { return search_status(*c); });
  router_.add("DELETE", "/api/assets/{id}",
              [c](Request&, std::string id) { return delete_asset(*c, std::move(id)); });
  router_.add("PATCH", "/api/assets/{id}",
              [c](Request& r, std::string id) { return update_asset(*c, r, std::move(id)); });
  router_.add("GET", "/api/assets/{id}/file",
              [c](Request&, std::string id) { return asset_file(*c, std::move(id)); });
  router_.add("GET", "/api/assets/{id}/thumbnail",
              [c](Request&, std::string id) { return asset_thumbnail(*c, std::move(id)); });
  if (dashboard) dashboard_.emplace(std::move(*dashboard));
}

Task<Response> ApiService::handle(Request& req) const {
  const std::string* host = req.header("host");
  if (!host || !host_allowed(*host)) co_return forbidden_response();
  std::optional<Router::Match> m = router_.match(req.path());
  if (!m && dashboard_) {
    auto op = dashboard_->handle(req);
    Response r = co_await std::move(op);
    co_return r;
  }
  auto op = handle_api(req, m);
  Response r = co_await std::move(op);
  r.headers.push_back({"vary", std::string(kCorsVary)});
  co_return r;
}

Task<Response> ApiService::handle_api(Request& req, const std::optional<Router::Match>& m) const {
  if (req.method == "OPTIONS") co_return empty_response(200);
  req.body_limit = body_limit_;
  if (!auth_allows(req.path(), req.header("authorization"), *ctx_.token))
    co_return unauthorized_response();
  if (!m) co_return empty_response(404);
  auto op = router_.dispatch(req, *m);
  Response r = co_await std::move(op);
  co_return r;
}

}  // namespace tavrin::api
