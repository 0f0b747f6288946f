// GET /api/events: the change feed (api/event_feed.hpp) as a Server-Sent Events stream.
#include "api/handlers.hpp"

namespace tavrin::api {

Response events(const ApiContext& ctx, const Request& req) {
  if (!ctx.feed) return error_json(503, "Event feed unavailable");
  Response res;
  res.status = 200;
  res.headers.push_back({"content-type", "text/event-stream"});
  // Nothing on the way may keep or transform a stream whose every piece matters now.
  res.headers.push_back({"cache-control", "no-cache, no-transform"});
  res.stream = ctx.feed->subscribe(req.header("last-event-id"));
  return res;
}

}  // namespace tavrin::api
