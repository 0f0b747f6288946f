// A temporary HOME with a configuration and a library, the runtime, and a headless shell that
// records events: what the desktop commands run against in tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "library/embedding_store.hpp"
#include "app/commands.hpp"
#include "state/config.hpp"
#include "state/state.hpp"
#include "base/fs.hpp"
#include "base/runtime.hpp"
#include "ingest/inbox_watcher.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tavrin::testing {

struct RecordedEvent {
  std::string name;
  json::value payload;
};

// Tests call commands through call() and then compare three views of the outcome: memory_config(),
// config_file() and events(). A derived fixture that overrides SetUp must run this one first,
// since it creates the state.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tavrin-app-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Copied into a string because the setenv that follows may invalidate the pointer getenv
    // returned.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    runtime_ = std::make_unique<Runtime>(2, 2);
    shell_ = std::make_shared<HeadlessShell>();
    shell_->add_listener([this](const std::string& name, const json::value& payload) {
      // Dropped so that tests can count the remaining events exactly.
      if (name == "processing-status") return;
      std::lock_guard lk(mu_);
      events_.push_back({name, payload});
    });
    TavrinConfig c = TavrinConfig::defaults();
    c.root_path = (fs::path(home_) / "Tavrin").string();
    c.ollama_url = "http://127.0.0.1:9";
    c.autostart = false;
    ensure_directories_sync(c.root_path);
    ASSERT_TRUE(write_config_sync(c));
    initial_ = c;
    auto catalog = std::make_shared<CatalogStore>(fs::path(c.root_path));
    // Kept outside the state as well, so a test can ask the same store which model it has
    // recorded.
    embeddings_ = std::make_shared<EmbeddingStore>(fs::path(c.root_path));
    state_ = std::make_shared<AppState>(c, catalog, embeddings_, Shell::event_sink(shell_));
  }

  void TearDown() override {
    // A running watcher's tasks hold the state: stopping it lets them end.
    take_watcher();
    // The temporary home is deleted last, after the state, runtime and store that worked with
    // paths inside it have been released.
    state_.reset();
    runtime_.reset();
    embeddings_.reset();
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  CommandResult call(const std::string& name, json::value args = json::object()) {
    return run_sync(dispatch_command(state_, name, std::move(args)));
  }

  TavrinConfig memory_config() {
    // The state comes in as a parameter, not a capture: parameters live in the coroutine frame,
    // while captures die with the lambda object.
    auto read = [](std::shared_ptr<AppState> s) -> Task<TavrinConfig> {
      auto op = s->config.read();
      auto c = co_await std::move(op);
      co_return *c;
    };
    return run_sync(read(state_));
  }

  std::string config_file() {
    // A missing file reads as an empty string, so a comparison fails instead of dereferencing
    // nothing.
    auto text = read_file(fs::path(home_) / ".tavrin" / "config.json");
    return text ? *text : std::string();
  }

  // Empties the watcher slot and returns what it held.
  std::shared_ptr<InboxWatch> take_watcher() {
    auto take = [](std::shared_ptr<AppState> s) -> Task<std::shared_ptr<InboxWatch>> {
      auto op = s->watcher.lock();
      auto slot = co_await std::move(op);
      // The slot is emptied under its lock, but the old watcher is released by whoever receives
      // the result.
      co_return std::exchange(*slot, nullptr);
    };
    return run_sync(take(state_));
  }

  std::shared_ptr<InboxWatcher> peek_watcher() {
    auto peek = [](std::shared_ptr<AppState> s) -> Task<std::shared_ptr<InboxWatcher>> {
      auto op = s->watcher.lock();
      auto slot = co_await std::move(op);
      // Null both when the slot is empty and when it holds some other kind of InboxWatch.
      co_return std::dynamic_pointer_cast<InboxWatcher>(*slot);
    };
    return run_sync(peek(state_));
  }

  std::vector<RecordedEvent> events() {
    // A copy is returned, so the caller can walk it while listeners go on appending.
    std::lock_guard lk(mu_);
    return events_;
  }

  std::string home_;
  std::string old_home_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<HeadlessShell> shell_;
  std::shared_ptr<EmbeddingStore> embeddings_;
  std::shared_ptr<AppState> state_;
  TavrinConfig initial_;
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tavrin::testing
