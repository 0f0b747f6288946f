/*
 * Reads a request body as JSON for handlers, or yields the Response to send instead. The content
 * type is checked before anything is read, so a wrong one costs no upload.
 */
#include "api/json_body.hpp"

#include "api/body_reader.hpp"
#include "api/header_value.hpp"

namespace tavrin::api {

// Parameters such as a charset are ignored. "application/problem+json" passes, "text/json" does
// not.
bool is_json_content_type(std::string_view content_type) {
  auto mt = split_media_type(parse_header_value(content_type).main);
  if (!mt || mt->type != "application") return false;
  return mt->subtype == "json" || mt->subtype.ends_with("+json");
}

Task<std::expected<json::value, Response>> read_json_body(Request& req) {
  const std::string* ct = req.header("content-type");
  if (!ct || !is_json_content_type(*ct))
    co_return std::unexpected(
        text_response(415, "Expected request with `Content-Type: application/json`"));
  BodyReader reader(req);
  auto op = reader.read_all();
  Result<std::string> body = co_await std::move(op);
  if (!body) {
    // Exceeding the limit also surfaces as a read error, so it is tested first to get its own
    // answer instead of the general 400.
    if (reader.limit_exceeded()) co_return std::unexpected(length_limit_response());
    co_return std::unexpected(
        text_response(400, "Failed to buffer the request body: " + body.error().message));
  }
  Result<json::value> v = json::parse_strict(*body);
  if (!v)
    co_return std::unexpected(
        text_response(400, "Failed to parse the request body as JSON: " + v.error().message));
  co_return std::move(*v);
}

Response json_shape_refusal(std::string_view detail) {
  return text_response(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

}  // namespace tavrin::api
