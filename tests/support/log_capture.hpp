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

  // The sink joins each logger's existing ones, so normal output goes on beside the capture.
  explicit LogCapture(std::vector<std::string> targets) : sink_(std::make_shared<Sink>()) {
    for (auto& t : targets) {
      auto& logger = log::get(t);
      logger.sinks().push_back(sink_);
      loggers_.push_back(&logger);
    }
  }
  // Removal goes by pointer, so another capture on the same logger keeps its own sink.
  ~LogCapture() {
    for (auto* l : loggers_) {
      auto& sinks = l->sinks();
      std::erase(sinks, sink_);
    }
  }
  // Hands back a copy made under the lock, so callers can walk it while other threads go on
  // logging.
  std::vector<Line> lines() const {
    std::lock_guard lk(sink_->lines_mu);
    return sink_->lines;
  }
  size_t count(spdlog::level::level_enum level, const std::string& message) const {
    size_t n = 0;
    for (auto& l : lines())
      if (l.level == level && l.message == message) ++n;
    return n;
  }
  bool contains_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
    for (auto& l : lines())
      if (l.level == level && l.message.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink guards sink_it_ with a mutex of its own, but lines() reads from outside the sink
    // and needs one it can take.
    mutable std::mutex lines_mu;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lk(lines_mu);
      // The payload is a view that need not outlive this call, so its text is copied.
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<spdlog::logger*> loggers_;
};

}  // namespace tavrin::testing
