/*
 * Checks the tray menu from its description to the effect of choosing an item. The fixture creates
 * the tray on a recording shell, choose_item passes an id to the registered callback, and
 * handle_menu_item then acts on the shell and the state. The tests read the outcome from what the
 * shell recorded: windows requested, URLs opened, activations, or the status with which its loop
 * ended.
 */
#include <set>

#include "app/reporter.hpp"
#include "app/startup.hpp"
#include "unit/app/app_fixture.hpp"

namespace tavrin {
namespace {

// A headless shell that also keeps windows and remembers the addresses it was asked to open.
class RecordingShell : public HeadlessShell {
 public:
  Result<bool> show_window(const WindowSpec& spec) override {
    std::lock_guard lk(mu);
    shown.push_back(spec);
    // insert reports true only for a label not seen before. shown therefore counts requests, while
    // windows counts distinct windows.
    bool built = windows.insert(spec.label).second;
    return built;
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lk(mu);
    urls.push_back(url);
    return fail(ErrorKind::Unavailable, "no browser here");  // ignored by the caller
  }
  void activate() override { ++activations; }

  std::mutex mu;
  std::vector<WindowSpec> shown;
  std::set<std::string> windows;
  std::vector<std::string> urls;
  int activations = 0;
};

class MenuTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    // Must come first: it creates the state_ that the lines below rewire.
    AppFixture::SetUp();
    shell = std::make_shared<RecordingShell>();
    // From here on the state's events go to this shell, not to the one whose listener fills
    // events_.
    state_->events = Shell::event_sink(shell);
    // Weak, as start-up does: the state holds the shell, which holds this callback.
    std::weak_ptr<AppState> st = state_;
    std::weak_ptr<Shell> sh = std::static_pointer_cast<Shell>(shell);
    ASSERT_TRUE(shell->create_tray(tray_spec(), [sh, st](const std::string& id) {
      auto s = sh.lock();
      auto a = st.lock();
      // If either object is already gone, the choice is dropped.
      if (s && a) handle_menu_item(s, a, id);
    }));
  }
  std::shared_ptr<RecordingShell> shell;
};

TEST_F(MenuTest, TrayHasTheSixItemsWithTheirTextsAndFlags) {
  TraySpec spec = tray_spec();
  EXPECT_EQ(spec.identifier, "tavrin-tray");
  EXPECT_EQ(spec.tooltip, "Tavrin");
  // Fatal on a mismatch, because the loop below indexes six items.
  ASSERT_EQ(spec.items.size(), 6u);
  struct Want {
    const char* id;
    const char* text;
    bool enabled;
    bool separator;
  } want[] = {{"open_dashboard", "Open Dashboard", true, false},
              {"settings", "Settings...", true, false},
              {"", "", true, true},
              {"status", "Status: Idle", false, false},
              {"", "", true, true},
              {"quit", "Quit Tavrin", true, false}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spec.items[i].separator, want[i].separator);
    // For a separator only the flag matters; its other members are not compared.
    if (want[i].separator) continue;
    EXPECT_EQ(spec.items[i].id, want[i].id);
    EXPECT_EQ(spec.items[i].text, want[i].text);
    EXPECT_EQ(spec.items[i].enabled, want[i].enabled);
  }
  // The icon is the compiled-in 44 x 44 RGBA PNG.
  const std::string& png = spec.icon_png;
  // 33 bytes cover the 8-byte PNG signature and the whole 25-byte IHDR chunk, so every offset read
  // below is in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    // Each char goes through uint8_t first; a signed char of 0x80 or more would otherwise spread
    // ones into the higher bytes. Width is stored at offset 16 and height at 20, so the bytes 0,
    // 0, 0, 44 give 44.
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 44u);
  EXPECT_EQ(be32(20), 44u);
  EXPECT_EQ(uint8_t(png[25]), 6);  // colour type: RGBA
}

TEST_F(MenuTest, SettingsTwiceBuildsOneWindowAndBringsItToFront) {
  shell->choose_item("settings");
  shell->choose_item("settings");
  ASSERT_EQ(shell->shown.size(), 2u);
  // The second choice asked for the same label, so no second window was built.
  EXPECT_EQ(shell->windows.size(), 1u);
  EXPECT_EQ(shell->activations, 2);
  const WindowSpec& w = shell->shown[0];
  EXPECT_EQ(w.label, "settings");
  EXPECT_EQ(w.title, "Tavrin Settings");
  EXPECT_EQ(w.width, 480);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.page, "settings/index.html");
}

TEST_F(MenuTest, OpenDashboardOpensLocalhostWithThePort) {
  shell->choose_item("open_dashboard");
  // The URL may arrive after choose_item has returned, so this polls for up to 500 rounds of 10
  // ms, about five seconds.
  ASSERT_TRUE(run_sync([](std::shared_ptr<RecordingShell> s) -> Task<bool> {
    for (int i = 0; i < 500; ++i) {
      {
        // The inner block releases the mutex before the nap: a std::mutex must not be held across
        // a suspension, as the coroutine may resume on another thread.
        std::lock_guard lk(s->mu);
        if (!s->urls.empty()) co_return true;
      }
      auto nap = sleep_for(std::chrono::milliseconds(10));
      co_await std::move(nap);
    }
    co_return false;
  }(shell)));
  EXPECT_EQ(shell->urls, std::vector<std::string>{"http://localhost:3210"});
}

TEST_F(MenuTest, DisabledAndUnknownItemsDoNothing) {
  shell->choose_item("status");
  shell->choose_item("nonsense");
  EXPECT_TRUE(shell->shown.empty());
  EXPECT_TRUE(shell->urls.empty());
}

TEST_F(MenuTest, QuitEndsTheLoopWithStatusZero) {
  // Quit is chosen from inside the callback given to run, so the test also shows that run returns
  // instead of blocking.
  auto result = shell->run([&]() -> Status {
    shell->choose_item("quit");
    return {};
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 0);
}

TEST_F(MenuTest, StatusText) {
  // Zero gives the same text that the tray starts with.
  EXPECT_EQ(status_text(0), "Status: Idle");
  EXPECT_EQ(status_text(3), "Processing (3)...");
}

}  // namespace
}  // namespace tavrin
