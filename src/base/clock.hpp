// UTC time as RFC 3339 text: date, "T", time, a fraction of 0, 3, 6 or 9 digits (as many as the
// value needs) and the offset "+00:00", e.g. 2026-12-15T04:00:00.123+00:00.
// Thread-safety: reentrant.
#pragma once
#include <chrono>
#include <string>

namespace tavrin {
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
std::string rfc3339_utc(SystemTime t);
std::string now_rfc3339();
// Compact form usable in file names: 20261215T040000Z.
std::string utc_stamp_for_file_name(SystemTime t);
}  // namespace tavrin
