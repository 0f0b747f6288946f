// POST /api/search and GET /api/search/status, and the embedding removal of asset deletion.
#include <span>

#include "ai/ollama_client.hpp"
#include "api/handlers.hpp"
#include "api/json_body.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "library/embedding_store.hpp"

namespace tavrin::api {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::server");
  return l;
}

// Fixed upper bound on hits per search; the request body has no field that changes it.
constexpr size_t kSearchLimit = 50;

}  // namespace

// The write guard lives until the coroutine ends, so the flush also runs under it and no search
// sees the store between removal and saving. Without a store there is nothing to remove.
Task<void> remove_embedding(const ApiContext& ctx, const std::string& id) {
  auto op = ctx.state->embeddings.write();
  auto store = co_await std::move(op);
  if (!*store) co_return;
  std::shared_ptr<EmbeddingStore> s = *store;
  s->remove(id);
  // The lambda holds its own shared_ptr, which keeps the store alive for as long as the blocking
  // work runs.
  auto persist = [s] { return s->flush(); };
  auto persist_op = blocking(std::move(persist));
  Status st = co_await std::move(persist_op);
  (void)st;  // a failed write is repaired by the next one
}

Task<Response> search(const ApiContext& ctx, Request& req) {
  auto body_op = read_json_body(req);
  std::expected<json::value, Response> body = co_await std::move(body_op);
  if (!body) co_return std::move(body.error());
  if (!body->is_object())
    co_return json_shape_refusal("invalid type: " + std::string(json::kind_name(*body)) +
                                 ", expected an object with a string member `query`");
  const json::value* q = json::find(body->get_object(), "query");
  if (!q) co_return json_shape_refusal("missing field `query`");
  Result<std::string> query = json::get_string(*q, "query");
  if (!query) co_return json_shape_refusal(query.error().message);

  std::string model, address;
  {
    // Both strings are copied out and the guard ends with this block, so the config is not held
    // during the slow call to the model.
    auto op = ctx.state->config.read();
    auto config = co_await std::move(op);
    model = config->ollama_embedding_model;
    address = config->ollama_url;
  }
  // An empty model name means search is switched off, which is a normal 200 answer and not an
  // error.
  if (model.empty()) co_return json_response(200, "{\"available\":false}");

  auto embed_op = generate_embedding(address, model, std::move(*query));
  Result<std::vector<float>> vector = co_await std::move(embed_op);
  // A failed embedding also answers 200: the client finds the reason in `error` next to an empty
  // `results`. The message is escaped because this JSON is put together by hand.
  if (!vector) {
    logger().warn("Search embedding failed: {}", vector.error().message);
    std::string out = "{\"available\":true,\"error\":";
    json::append_escaped(out, vector.error().message);
    out += ",\"results\":[]}";
    co_return json_response(200, std::move(out));
  }

  std::vector<SearchHit> hits;
  {
    auto op = ctx.state->embeddings.read();
    auto store = co_await std::move(op);
    // Without a store `hits` stays empty and the answer is `"results":[]`.
    if (*store) hits = (*store)->search(std::span<const float>(*vector), kSearchLimit);
  }
  std::string out = "{\"available\":true,\"results\":[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ",";
    out += "{\"id\":";
    json::append_escaped(out, hits[i].id);
    out += ",\"score\":";
    append_shortest_float(out, hits[i].score);
    out += "}";
  }
  out += "]}";
  co_return json_response(200, std::move(out));
}

Task<Response> search_status(const ApiContext& ctx) {
  std::string model;
  {
    auto op = ctx.state->config.read();
    auto config = co_await std::move(op);
    model = config->ollama_embedding_model;
  }
  // Stays 0 while loading or without a store; the `loading` member, written only when true, tells
  // the first case apart.
  size_t indexed = 0;
  // While the vectors are still being read, say so at once rather than wait for them.
  const bool loading = ctx.state->embeddings_loading.load();
  if (!loading) {
    auto op = ctx.state->embeddings.read();
    auto store = co_await std::move(op);
    if (*store) indexed = (*store)->count();
  }
  size_t total = 0;
  {
    auto op = ctx.state->catalog.read();
    auto store = co_await std::move(op);
    // The current view, not a copy of every record: at 100,000 assets a copy took most of a
    // second for one number.
    auto view = (*store)->view();
    total = (co_await std::move(view))->size();
  }
  // The brace opened here is closed with `total`. No model, nothing indexed and 3 assets give
  // {"available":false,"indexed":0,"model":"","total":3}.
  std::string out = model.empty() ? "{\"available\":false" : "{\"available\":true";
  out += ",\"indexed\":" + std::to_string(indexed);
  if (loading) out += ",\"loading\":true";
  out += ",\"model\":";
  json::append_escaped(out, model);
  out += ",\"total\":" + std::to_string(total) + "}";
  co_return json_response(200, std::move(out));
}

}  // namespace tavrin::api
