/*
 * Splits a header value into its main token and parameters, in one left-to-right pass that copies
 * each piece out. Keys and the main token are lowered here, so lookups compare exactly. The other
 * two functions work on pieces of such a value: one splits a media type, the other decodes a
 * parameter carrying its own charset.
 */
#include "api/header_value.hpp"

#include <cctype>

#include "api/charset.hpp"
#include "api/percent.hpp"
#include "base/text.hpp"

namespace tavrin::api {

namespace {
bool ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string* HeaderValue::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

HeaderValue parse_header_value(std::string_view value) {
  HeaderValue out;
  size_t i = 0;
  const size_t n = value.size();
  size_t semi = value.find(';');
  out.main = ascii_lower(trim(value.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < n) {
    while (i < n && (ows(value[i]) || value[i] == ';')) ++i;
    if (i >= n) break;
    size_t key_start = i;
    while (i < n && value[i] != '=' && value[i] != ';') ++i;
    std::string key = ascii_lower(trim(value.substr(key_start, i - key_start)));
    // The index stays on the ';', which the skip at the top of the loop steps over: "a; b; c=1"
    // yields only c.
    if (i >= n || value[i] == ';') continue;  // no value: skipped
    ++i;                                      // '='
    while (i < n && ows(value[i])) ++i;
    std::string val;
    if (i < n && value[i] == '"') {
      ++i;
      while (i < n && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < n && (value[i + 1] == '"' || value[i + 1] == '\\')) ++i;
        val.push_back(value[i]);
        ++i;
      }
      if (i < n) ++i;  // closing quote
      while (i < n && value[i] != ';') ++i;
    } else {
      size_t start = i;
      while (i < n && value[i] != ';') ++i;
      val = std::string(trim(value.substr(start, i - start)));
    }
    if (!key.empty()) out.params.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

std::optional<MediaType> split_media_type(std::string_view main) {
  size_t slash = main.find('/');
  // Both sides must be non-empty: "text/" and "/plain" are refused. Only the first slash splits,
  // so "a/b/c" has subtype "b/c".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == main.size())
    return std::nullopt;
  return MediaType{ascii_lower(main.substr(0, slash)), ascii_lower(main.substr(slash + 1))};
}

std::optional<std::string> decode_ext_value(std::string_view value) {
  size_t q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the quotes is skipped: utf-8'en'a%20b gives "a b".
  size_t q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ascii_lower(value.substr(0, q1));
  std::string bytes = percent_decode(value.substr(q2 + 1));
  if (charset == "utf-8") {
    // Checked after percent-decoding, since escapes can produce arbitrary bytes.
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "iso-8859-1") return decode_text(bytes, "iso-8859-1");
  return std::nullopt;
}

}  // namespace tavrin::api
