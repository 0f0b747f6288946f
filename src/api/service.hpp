// ApiService: everything a request meets once a protocol has read its head, in order:
//   1. the host check (403 for any host but this machine's loopback names);
//   2. for a path that is a route (or for every path when no dashboard is served): the
//      cross-origin layer (OPTIONS answered 200 at once; `vary` on every answer), the body limit
//      (413 at once for an announced length above it), the token guard, then the route's
//      handler, the 405 of a route for another method, or an empty 404;
//   3. otherwise the dashboard's static files and fallback, outside those layers.
//
// Thread-safety: immutable after construction; handle() runs concurrently from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/handlers.hpp"
#include "api/http_message.hpp"
#include "api/router.hpp"
#include "api/static_files.hpp"

namespace tavrin::api {

inline constexpr uint64_t kBodyLimit = 52'428'800;

class ApiService {
 public:
  ApiService(std::shared_ptr<AppState> state, std::string token, std::optional<fs::path> dashboard,
             uint64_t body_limit = kBodyLimit);
  // With the change feed that /api/events streams.
  ApiService(std::shared_ptr<AppState> state, std::string token, std::optional<fs::path> dashboard,
             std::shared_ptr<EventFeed> feed, uint64_t body_limit = kBodyLimit);

  Task<Response> handle(Request& req) const;
  // The answer, when it needs no I/O (refusals, preflights, 404s and 405s, and the routes that
  // read nothing); nullopt when handle() must run. Lets a protocol answer without a task.
  std::optional<Response> answer_now(Request& req) const;

  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

 private:
  ApiContext ctx_;
  Router router_;
  std::optional<StaticFiles> dashboard_;
  uint64_t body_limit_;
};

}  // namespace tavrin::api
