// Shared helpers for the ingestion tests: a state for a library root, a scripted media runner and
// log capture.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ingest/media_runner.hpp"
#include "state/state.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// A library root with its three folders and a catalog, and a state for it.
inline std::shared_ptr<AppState> make_state(const fs::path& root, TavrinConfig config = {}) {
  test_runtime();
  ensure_directories_sync(root);
  config.root_path = root.string();
  return std::make_shared<AppState>(config, std::make_shared<CatalogStore>(root), nullptr);
}

inline Catalog read_catalog(const std::shared_ptr<AppState>& state) {
  auto op = [state]() -> Task<Catalog> {
    auto lock_op = state->catalog.read();
    auto lock = co_await std::move(lock_op);
    std::shared_ptr<CatalogStore> store = *lock;
    auto read = store->read();
    Catalog c = co_await std::move(read);
    co_return c;
  };
  return run_sync(op());
}

// Waits up to `limit` for `pred`; true when it held.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A media runner whose answer a test scripts; records every job.
class ScriptedMediaRunner : public MediaRunner {
 public:
  std::function<Result<MediaOutcome>(const MediaJob&)> answer = [](const MediaJob&) {
    return Result<MediaOutcome>(MediaOutcome{});
  };

  Result<MediaOutcome> run(const MediaJob& job) override {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(job);
    }
    return answer(job);
  }
  std::vector<MediaJob> jobs() const {
    std::lock_guard lk(mu_);
    return jobs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<MediaJob> jobs_;
};

// Collects the messages logged to one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(log::get(target)) {
    sink_ = std::make_shared<Sink>();
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() const { return sink_->lines(); }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lk(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string level(spdlog::level::to_string_view(msg.level).data(),
                        spdlog::level::to_string_view(msg.level).size());
      lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };
  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavrin::test
