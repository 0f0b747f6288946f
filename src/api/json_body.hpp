// The JSON request reader: checks the content type, reads the body through the size limit and
// parses it strictly. Refusals are ready answers with plain-text bodies:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: <detail>"
// and, for the handler's own conversion of the value, json_shape_refusal():
//   422 "Failed to deserialize the JSON body into the target type: <detail>"
//
// Thread-safety: belongs to the task serving the request.
#pragma once

#include <expected>
#include <string_view>

#include "api/http_message.hpp"
#include "base/json.hpp"

namespace tavrin::api {

// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

Task<std::expected<json::value, Response>> read_json_body(Request& req);

Response json_shape_refusal(std::string_view detail);

}  // namespace tavrin::api
