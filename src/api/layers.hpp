// The checks that wrap the API routes: the host check (against DNS rebinding), the bearer-token
// guard with its exempt paths, and the cross-origin policy (nothing allowed; preflights answered
// with 200 and no allow headers).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "api/http_message.hpp"

namespace tavrin::api {

// True when `host` (a Host header or an HTTP/2 :authority) names this machine's loopback
// interface: "localhost", "127.0.0.1" or "[::1]", optionally followed by ":<port>". A page on
// another site that points its own host name at 127.0.0.1 sends that name and is refused.
bool host_allowed(std::string_view host);

// The 403 answer to a request whose host is not allowed.
Response forbidden_response();

// Equal length and bytes; the time taken does not depend on where the bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Paths the token guard lets through without looking at any header. `path` is the raw request
// path without the query.
bool auth_exempt(std::string_view path);

// The guard's decision: exempt path, or `authorization` is exactly "Bearer " + token (visible
// ASCII and tab only, no trimming, case-sensitive). `authorization` is null when absent.
bool auth_allows(std::string_view path, const std::string* authorization, std::string_view token);

Response unauthorized_response();

// The `vary` header the cross-origin layer adds to every response it passes.
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

}  // namespace tavrin::api
