// POST /api/search and GET /api/search/status.
#include "api/handlers.hpp"

namespace tavrin::api {

Task<void> remove_embedding(const ApiContext& ctx, const std::string& id) {
  auto op = ctx.state->embeddings.write();
  auto store = co_await std::move(op);
  (void)store;
  (void)id;
}

Task<Response> search(const ApiContext& ctx, Request& req) { co_return empty_response(503); }

Task<Response> search_status(const ApiContext& ctx) { co_return empty_response(503); }

}  // namespace tavrin::api
