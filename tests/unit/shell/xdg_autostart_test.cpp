/*
 * Checks the text of the autostart entry and then its life on disk. The first test builds entries
 * from sample program paths and looks for the expected lines. The second points XDG_CONFIG_HOME at
 * a temporary directory before touching any entry, so the user's own configuration is left alone,
 * then enables, compares and disables in that order. The path is asked for again after each change
 * of the environment, so it has to follow the current values.
 */
#include "shell/xdg_autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.hpp"

namespace tavrin {
namespace {

TEST(XdgAutostart, EntryStartsTheProgramWithoutArguments) {
  struct Case {
    const char* exe;
    // A percent sign starts a field code in Exec, so a literal one is doubled; it needs no quotes,
    // unlike a space.
    const char* exec_line;
  } cases[] = {
      {"/usr/bin/tavrin", "Exec=/usr/bin/tavrin\n"},
      {"/opt/My Apps/tavrin", "Exec=\"/opt/My Apps/tavrin\"\n"},
      // Inside quotes `$` and `"` take a backslash, which the entry's own escaping doubles.
      {"/home/a$b/\"q\"/tavrin", "Exec=\"/home/a\\\\$b/\\\\\"q\\\\\"/tavrin\"\n"},
      {"/home/100%/tavrin", "Exec=/home/100%%/tavrin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    std::string text = autostart_entry_text(c.exe);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Tavrin\n"), std::string::npos);
    EXPECT_NE(text.find(c.exec_line), std::string::npos) << text;
  }
}

TEST(XdgAutostart, EnableWritesAndDisableRemovesTheEntry) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tavrin-xdg-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
  EXPECT_EQ(autostart_entry_path(), fs::path(dir) / "cfg" / "autostart" / "tavrin.desktop");
  EXPECT_FALSE(autostart_entry_exists());
  ASSERT_TRUE(enable_autostart());
  EXPECT_TRUE(autostart_entry_exists());
  auto text = read_file(autostart_entry_path());
  ASSERT_TRUE(text);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(*text, autostart_entry_text(self));
  ASSERT_TRUE(enable_autostart());  // again: same entry
  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(autostart_entry_exists());
  EXPECT_TRUE(disable_autostart());  // nothing to remove is fine

  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", dir.c_str(), 1);
  EXPECT_EQ(autostart_entry_path(), fs::path(dir) / ".config" / "autostart" / "tavrin.desktop");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
