// GET /api/health and GET /api/register.
#include "api/handlers.hpp"
#include "base/json.hpp"

namespace tavrin::api {

Response health() { return json_response(200, "{\"ok\":true}"); }

Response register_token(const ApiContext& ctx) {
  std::string body = "{\"token\":";
  // append_escaped has to write the quotes around the token too, since neither piece of this
  // hand-built object holds them.
  json::append_escaped(body, *ctx.token);
  body.push_back('}');
  return json_response(200, std::move(body));
}

}  // namespace tavrin::api
