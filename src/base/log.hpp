// Logging: one line per event on standard output with a UTC timestamp, the level, the target
// (a module path beginning "tavrin_desktop") and the message, e.g.
//   2026-12-15T04:00:00.123456Z  INFO tavrin_desktop::catalog: message
// The default threshold is info. TAVRIN_LOG sets thresholds per target prefix, e.g.
//   TAVRIN_LOG=info,tavrin_desktop::processor=debug
//
// Thread-safety: get() and every logger it returns may be used from any thread.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace tavrin::log {

// Reads TAVRIN_LOG and installs the stdout sink. Called once by the entry point; get() calls it
// lazily when it was not.
void init();

// The logger for `target`, created on first use with its threshold from TAVRIN_LOG.
spdlog::logger& get(std::string_view target);

}  // namespace tavrin::log
