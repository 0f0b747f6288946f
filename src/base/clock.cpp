/*
 * Splits a time into UTC calendar fields and leftover nanoseconds, then formats them as RFC 3339
 * text or as a compact stamp that drops the fraction.
 */
#include "base/clock.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tavrin {
namespace {
std::tm utc_tm(SystemTime t, long long* nanos) {
  // Rounds down, not towards zero, so the remainder is never negative: half a second before the
  // epoch becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  *nanos = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string rfc3339_utc(SystemTime t) {
  long long ns;
  std::tm tm = utc_tm(t, &ns);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    // Picks the shortest exact form: 123000000 ns gives ".123", 123456000 ns gives ".123456".
    if (ns % 1000000 == 0)
      out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string utc_stamp_for_file_name(SystemTime t) {
  long long ns;
  std::tm tm = utc_tm(t, &ns);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace tavrin
