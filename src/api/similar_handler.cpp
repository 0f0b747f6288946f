// GET /api/assets/{id}/similar: the assets whose stored vectors are nearest to this asset's, with
// their records. No model-server call: the asset's own vector is the query.
#include <charconv>
#include <variant>

#include "api/handlers.hpp"
#include "api/percent.hpp"
#include "base/json.hpp"
#include "library/embedding_file.hpp"
#include "library/similar.hpp"

namespace tavrin::api {

namespace {

constexpr size_t kDefaultSimilarLimit = 20;
constexpr size_t kMaxSimilarLimit = 200;

// The `limit` of the query: absent gives the default; anything but one whole number from 1 to the
// maximum is refused.
std::optional<size_t> similar_limit(const Request& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return kDefaultSimilarLimit;
  std::string_view query = target.substr(q + 1);
  std::optional<size_t> limit;
  bool seen = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) != "limit") continue;
    if (seen) return std::nullopt;  // said twice: which one was meant?
    seen = true;
    std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || n == 0 ||
        n > kMaxSimilarLimit)
      return std::nullopt;
    limit = n;
  }
  return limit.value_or(kDefaultSimilarLimit);
}

}  // namespace

Task<Response> similar_assets(const ApiContext& ctx, const Request& req, std::string id) {
  std::optional<size_t> limit = similar_limit(req);
  if (!limit)
    co_return error_json(
        400, "limit must be a whole number from 1 to " + std::to_string(kMaxSimilarLimit));
  // The records first, then the vectors, one lock at a time: the view stays valid unlocked.
  std::shared_ptr<const CatalogView> view;
  {
    auto op = ctx.state->catalog.read();
    auto store = co_await std::move(op);
    auto view_op = (*store)->view();
    view = co_await std::move(view_op);
  }
  SimilarResult found = SimilarRefusal::NoVector;
  {
    auto op = ctx.state->embeddings.read();
    auto store = co_await std::move(op);
    std::shared_ptr<EmbeddingStore> embeddings = *store;
    if (embeddings) {
      auto work = blocking(
          [embeddings, view, id, n = *limit] { return find_similar(*embeddings, view, id, n); });
      found = co_await std::move(work);
    } else if (view->find(id) == nullptr) {
      found = SimilarRefusal::UnknownAsset;
    }
  }
  if (const auto* refusal = std::get_if<SimilarRefusal>(&found)) {
    if (*refusal == SimilarRefusal::UnknownAsset)
      co_return error_json(404, "Asset not found: " + id);
    co_return error_json(409, "Asset " + id +
                                  " has no vector yet: it is made once the asset is described, "
                                  "or by rebuilding the embeddings");
  }
  const auto& hits = std::get<std::vector<SimilarAsset>>(found);
  std::string out = "{\"results\":[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ",";
    out += "{\"asset\":";
    append_asset_sorted(out, hits[i].entry->asset);
    out += ",\"id\":";
    json::append_escaped(out, hits[i].entry->asset.id);
    out += ",\"score\":";
    append_shortest_float(out, hits[i].score);
    out += "}";
  }
  out += "]}";
  co_return json_response(200, std::move(out));
}

}  // namespace tavrin::api
