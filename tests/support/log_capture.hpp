// Capture of log lines for tests: what was logged to chosen targets, with its level.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tavrin::testing {

// Collects the messages logged to the given targets while it lives.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string message;
  };

}  // namespace tavrin::testing
