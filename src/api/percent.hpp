// Percent-decoding of URL text. Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::api {

// Decodes %XX escapes; a '%' not followed by two hexadecimal digits stays as it is. The result
// may be any bytes.
std::string percent_decode(std::string_view s);

}  // namespace tavrin::api
