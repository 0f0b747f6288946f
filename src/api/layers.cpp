/*
 * Decides from a request's host, path and Authorization text whether it may pass, and builds the
 * 403 and 401 answers for refusals. The decisions share no state and return plain booleans, so
 * sending the matching refusal is left to the caller. The token guard settles exempt paths first,
 * then hands the text after the scheme to the constant-time comparison.
 */
#include "api/layers.hpp"

#include "base/text.hpp"

namespace tavrin::api {

namespace {
bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

// Brackets are handled first because an IPv6 literal has colons of its own: "[::1]:8080" splits
// into "[::1]" and ":8080". A bare "::1" is cut at its first colon and refused, since ":1" is no
// port.
bool host_allowed(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && !(rest.front() == ':' && valid_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) {
    // A colon must be followed by digits, so "localhost:" is refused.
    if (!valid_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return ascii_iequals(name, "localhost") || name == "127.0.0.1";
}

Response forbidden_response() { return error_json(403, "Forbidden"); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile forces the accumulator to be read and written on each step, so the loop is not cut
  // short at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool auth_exempt(std::string_view path) {
  if (path == "/api/health" || path == "/api/register") return true;
  if (path.ends_with("/file") || path.ends_with("/thumbnail")) return true;
  return !path.starts_with("/api/");
}

bool auth_allows(std::string_view path, const std::string* authorization, std::string_view token) {
  if (auth_exempt(path)) return true;
  if (!authorization) return false;
  for (unsigned char c : *authorization)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  std::string_view value = *authorization;
  constexpr std::string_view scheme = "Bearer ";
  // The scheme is public; only the token part needs the constant-time comparison. Both checks
  // always run so the answer time says nothing about which one failed.
  bool scheme_ok = value.size() >= scheme.size() && value.substr(0, scheme.size()) == scheme;
  std::string_view presented = scheme_ok ? value.substr(scheme.size()) : std::string_view{};
  bool token_ok = constant_time_equal(presented, token);
  // scheme_ok is needed even here: with an empty token, a wrong scheme leaves `presented` empty
  // and the comparison succeeds.
  return scheme_ok && token_ok;
}

Response unauthorized_response() { return error_json(401, "Unauthorized"); }

}  // namespace tavrin::api
