// Text helpers: Unicode-aware ones for user text, ASCII-only ones for protocol tokens (header
// names, media types, labels, extensions). Thread-safety: reentrant.
#pragma once
#include <string>
#include <string_view>

namespace tavrin {
bool is_valid_utf8(std::string_view s);
// UTF-8 with every ill-formed subsequence replaced by U+FFFD, one for each maximal subpart.
std::string utf8_lossy(std::string_view bytes);
// Full Unicode lower-casing (one character may become several). REQUIRES: valid UTF-8.
std::string unicode_lower(std::string_view s);
// Removes characters with the Unicode White_Space property from both ends.
// REQUIRES: valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);
// ASCII case folding: A-Z become a-z, every other byte stays as it is.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
}  // namespace tavrin
