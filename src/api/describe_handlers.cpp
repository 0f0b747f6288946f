// POST /api/assets/{id}/enrich (describe one asset again now) and POST /api/enrich (describe the
// library's assets again in the background).
#include "ai/describe_again.hpp"
#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "base/json.hpp"

namespace tavrin::api {

// The id is taken by value so that it lives in the coroutine's frame, while ctx is a reference and
// must outlive the task.
Task<Response> enrich_asset_again(const ApiContext& ctx, std::string id) {
  auto op = describe_again(ctx.state, std::move(id));
  std::expected<Asset, DescribeFailure> described = co_await std::move(op);
  if (!described) {
    // Every case returns, so the code below runs only when described holds an asset. A new Why
    // needs its own case here, or *described would be read without a value.
    switch (described.error().why) {
      case DescribeFailure::Why::UnknownAsset:
        co_return error_json(404, described.error().message);
      case DescribeFailure::Why::NotDescribable:
        co_return error_json(409, described.error().message);
      case DescribeFailure::Why::Failed:
        co_return error_json(502, described.error().message);
    }
  }
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  write_asset_sorted(w, *described);
  co_return json_response(200, std::move(out));
}

Task<Response> enrich_library(const ApiContext& ctx, Request& req) {
  auto body_op = read_json_body(req);
  std::expected<json::value, Response> body = co_await std::move(body_op);
  // The reader's refusals keep their status, told as this route tells every error.
  if (!body) co_return error_json(body.error().status, body.error().body);
  // A body that is not an object, a missing scope, a scope that is not a string and an unknown
  // name all leave scope empty and share the one 400 below.
  const json::value* scope_value = nullptr;
  if (const json::object* o = body->if_object()) scope_value = json::find(*o, "scope");
  std::optional<DescribeScope> scope;
  if (scope_value && scope_value->is_string())
    scope = describe_scope_from_name(std::string_view(scope_value->get_string()));
  if (!scope) co_return error_json(400, "scope must be \"undescribed\" or \"all\"");

  {
    // The block ends the life of config, and with it the read access, before start_describing is
    // called. One configured model, text or vision, is enough to go on.
    auto lock = ctx.state->config.read();
    auto config = co_await std::move(lock);
    if (config->ollama_text_model.empty() && config->ollama_vision_model.empty())
      co_return error_json(409, "No text or vision model configured");
  }
  // No total means that no new run was started. Otherwise the 202 reports the accepted work, for
  // example {"scope":"all","total":12}.
  auto start = start_describing(ctx.state, *scope);
  std::optional<size_t> total = co_await std::move(start);
  if (!total) co_return error_json(409, "The library is being described already");
  std::string out = "{\"scope\":";
  json::append_escaped(out, *scope == DescribeScope::All ? "all" : "undescribed");
  out += ",\"total\":" + std::to_string(*total) + "}";
  co_return json_response(202, std::move(out));
}

}  // namespace tavrin::api
