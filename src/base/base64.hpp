// Base64 with the standard alphabet and padding. Thread-safety: reentrant.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);  // nullopt when malformed
}  // namespace tavrin
