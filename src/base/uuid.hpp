// Random version 4 UUIDs from the operating system's entropy source.
// Thread-safety: safe from any thread (one generator per thread).
#pragma once
#include <string>

namespace tavrin {
std::string uuid_v4();         // 36 characters, lower case, hyphenated
std::string uuid_v4_simple();  // 32 lower-case hex digits, no hyphens
}  // namespace tavrin
