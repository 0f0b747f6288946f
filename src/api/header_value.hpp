// Parsing of structured header values of the form `token; key=value; key="quoted value"`, as
// used by Content-Type (media type and parameters) and Content-Disposition.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::api {

struct HeaderValue {
  std::string main;  // the leading token, lower case ("multipart/form-data", "form-data")
  std::vector<std::pair<std::string, std::string>> params;  // keys lower case, values unquoted

  // The first parameter with this lower-case key.
  const std::string* param(std::string_view key) const;
};

// Lenient: a parameter without "=" is skipped; a quoted value may use backslash escapes.
HeaderValue parse_header_value(std::string_view value);

// For a media type: "type/subtype" split, both lower case. nullopt when there is no "/".
struct MediaType {
  std::string type;
  std::string subtype;
};
std::optional<MediaType> split_media_type(std::string_view main);

// Decodes an extended parameter value (`charset'language'percent-encoded`). UTF-8 and
// ISO-8859-1 are understood; nullopt for anything else or a malformed value.
std::optional<std::string> decode_ext_value(std::string_view value);

}  // namespace tavrin::api
