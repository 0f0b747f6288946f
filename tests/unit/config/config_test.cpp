/*
 * Covers reading and writing the configuration file below HOME. A usable file gives its values; a
 * broken one gives defaults and a problem that config_problem() reports after the read. A JSON
 * text that does not fit stays in place until the first write moves it aside, while bytes that are
 * no text are moved by the read itself. HOME and the reported problem belong to the whole process,
 * so these tests must not run side by side in one process.
 */
#include "state/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <vector>

#include "base/uuid.hpp"
#include "state/config_problem.hpp"

namespace tavrin {
namespace {

// Each test gets its own HOME.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tavrin-home-" + uuid_v4());
    fs::create_directories(home_);
    // getenv may return null, from which no std::string can be built, and the value is copied
    // because the setenv below may invalidate the pointer.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path file() { return home_ / ".tavrin" / "config.json"; }
  // Writes the text as it is, past the configuration writer, so that a test can also plant a
  // broken file.
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(write_file(file(), text));
  }
  fs::path home_;
  std::string old_home_;
};

// The mask keeps the permission bits only. If stat fails, the zeroed struct gives 0, which matches
// none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(ConfigTest, FirstRunWritesDefaultsPrivately) {
  TavrinConfig c = read_config_sync();
  EXPECT_EQ(c.root_path, (home_ / "Tavrin").string());
  EXPECT_EQ(c.port, 3210);
  EXPECT_TRUE(c.autostart);
  EXPECT_EQ(c.ollama_url, "http://localhost:11434");
  EXPECT_TRUE(std::regex_match(c.token, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  std::string text = *read_file(file());
  // The token returned must be the one on disk, or it would change at the next read.
  EXPECT_EQ(text, serialize_config(c));
  EXPECT_EQ(text.substr(0, 16), "{\n  \"rootPath\": ");
  EXPECT_TRUE(text.ends_with("  \"autostart\": true\n}\n"));
}

TEST_F(ConfigTest, MinimalFileIsUsedAndNotRewritten) {
  const std::string text = R"({"rootPath": "/lib", "port": 4000, "extra": [1]})";
  put(text);
  TavrinConfig c = read_config_sync();
  EXPECT_EQ(c.root_path, "/lib");
  EXPECT_EQ(c.port, 4000);
  EXPECT_EQ(c.token.size(), 64u);  // generated for this run only
  EXPECT_EQ(*read_file(file()), text);
  // The unknown member disappears at the next write; two writes are byte-identical.
  ASSERT_TRUE(write_config_sync(c));
  EXPECT_FALSE(config_problem());  // a usable file is simply replaced
  std::string once = *read_file(file());
  ASSERT_TRUE(write_config_sync(c));
  EXPECT_EQ(*read_file(file()), once);
  EXPECT_EQ(once.find("extra"), std::string::npos);
  EXPECT_TRUE(once.ends_with("}\n") && !once.ends_with("\n\n"));
}

// An empty token is treated differently from a missing one: the new token goes into the file at
// once, where the test above finds the file unchanged.
TEST_F(ConfigTest, EmptyTokenIsReplacedAndPersisted) {
  put(R"({"rootPath": "/lib", "port": 4000, "token": ""})");
  TavrinConfig c = read_config_sync();
  EXPECT_EQ(c.token.size(), 64u);
  EXPECT_NE(read_file(file())->find(c.token), std::string::npos);
}

TEST_F(ConfigTest, BrokenFilesFallBackToDefaultsAndStayUntouched) {
  // Each text breaks one rule, from a port above 65535 to an array where an object is needed.
  // 3210.0 fails because the number must be written as an integer, even with nothing but zero
  // behind the point.
  const char* cases[] = {
      R"({"rootPath": "/lib", "port": 70000})",
      R"({"rootPath": "/lib", "port": "3210"})",
      R"({"rootPath": "/lib", "port": 1, "port": 2})",
      R"({"rootPath": "/lib", "port": 1, "ollamaUrl": null})",
      R"({"port": 1})",
      R"({"rootPath": "/lib", "port": 1} trailing)",
      R"({"rootPath": "/lib", "port": 3210.0})",
      R"({"rootPath": "/lib", "port": 3)",
      R"(["rootPath", "/lib"])",
  };
  for (const char* text : cases) {
    put(text);
    TavrinConfig c = read_config_sync();
    // The root path is the telling check: with "3210" or 3210.0 the port would be 3210 even if the
    // text were accepted.
    EXPECT_EQ(c.root_path, (home_ / "Tavrin").string()) << text;
    EXPECT_EQ(c.port, 3210) << text;
    EXPECT_EQ(*read_file(file()), text);
    auto problem = config_problem();
    ASSERT_TRUE(problem) << text;
    EXPECT_EQ(problem->file, file());
    EXPECT_FALSE(problem->reason.empty()) << text;
    // Reading moves nothing in these cases, so there is no name to report yet.
    EXPECT_TRUE(problem->set_aside.empty()) << text;
  }
}

// The config.corrupt-* files of the configuration folder, by name.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  // directory_iterator throws on a missing folder, so callers create it first; it also gives no
  // fixed order, hence the sort below.
  for (const auto& e : fs::directory_iterator(dir))
    if (std::regex_match(e.path().filename().string(),
                         std::regex(R"(config\.corrupt-[0-9TZ.:-]+(-[0-9]+)?\.json)")))
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConfigTest, ProblemsNameTheFileAndTheReason) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the reason
  };
  const Case cases[] = {
      {R"({"rootPath": "/lib", "port": 70000})", "port"},
      {R"({"rootPath": "/lib", "port": "3210"})", "port"},
      {R"({"port": 1})", "rootPath"},
      {"[1]", "not a JSON object"},
      {"{\"rootPath\": \"/\xff\", \"port\": 1}", "not valid UTF-8"},
  };
  for (const auto& tc : cases) {
    fs::remove_all(file().parent_path());
    put(tc.text);
    (void)read_config_sync();
    auto problem = config_problem();
    ASSERT_TRUE(problem) << tc.text;
    EXPECT_NE(problem->reason.find(tc.reason), std::string::npos)
        << tc.text << " gave " << problem->reason;
  }
}

TEST_F(ConfigTest, ABrokenFileIsSetAsideByTheFirstWriteNotOverwritten) {
  // The JSON is well-formed and only the quoted port makes it unusable, so the folder and token in
  // it are worth keeping.
  const std::string text = "{\"rootPath\": \"/my/library\", \"port\": \"3210\", \"token\": \"" +
                           std::string(64, 'a') + "\"}\n";
  put(text);
  TavrinConfig c = read_config_sync();
  ASSERT_TRUE(config_problem());
  EXPECT_TRUE(set_aside_files(file().parent_path()).empty());

  // This write first moves the broken file to a config.corrupt- name and then puts the new one in
  // its place.
  ASSERT_TRUE(write_config_sync(c));
  auto aside = set_aside_files(file().parent_path());
  ASSERT_EQ(aside.size(), 1u);
  auto problem = config_problem();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->set_aside, aside[0]);
  EXPECT_EQ(problem->file, file());
  EXPECT_EQ(*read_file(aside[0]), text);  // the user's token and library folder are kept
  EXPECT_EQ(*read_file(file()), serialize_config(c));
  // The next write finds a usable file and just replaces it.
  ASSERT_TRUE(write_config_sync(c));
  EXPECT_EQ(set_aside_files(file().parent_path()).size(), 1u);
  EXPECT_EQ(config_problem(), problem);  // still shown: the file was set aside in this run
}

TEST_F(ConfigTest, AFileThatIsNoTextIsSetAsideBeforeTheDefaultsAreWritten) {
  // Bytes that are not UTF-8, and a folder where the file should be (it cannot be read).
  const std::string bytes = "{\"rootPath\": \"/lib\xff\xfe\", \"port\": 4000}";
  const std::function<void()> makers[] = {
      [&] { put(bytes); },
      [&] {
        fs::create_directories(file());
        ASSERT_TRUE(write_file(file() / "inside", "x"));
      },
  };
  for (size_t i = 0; i < std::size(makers); ++i) {
    fs::remove_all(file().parent_path());
    makers[i]();
    // The read does it all here: it moves the entry aside and writes the defaults, with no call to
    // write_config_sync in the test.
    TavrinConfig c = read_config_sync();
    auto aside = set_aside_files(file().parent_path());
    ASSERT_EQ(aside.size(), 1u) << i;
    auto problem = config_problem();
    ASSERT_TRUE(problem) << i;
    EXPECT_EQ(problem->set_aside, aside[0]);
    if (i == 0)
      EXPECT_EQ(*read_file(aside[0]), bytes);
    else
      EXPECT_EQ(*read_file(aside[0] / "inside"), "x");
    EXPECT_EQ(*read_file(file()), serialize_config(c)) << i;
    EXPECT_EQ(c.root_path, (home_ / "Tavrin").string());
  }
}

TEST_F(ConfigTest, ProblemJsonForm) {
  ConfigProblem p{"/h/.tavrin/config.json", "missing field `port`", {}};
  // An empty path becomes null; once set, it is written as a string. The order of the members
  // matters, as the whole text is compared.
  EXPECT_EQ(json::to_compact(p.to_value()),
            R"({"file":"/h/.tavrin/config.json","reason":"missing field `port`","setAside":null})");
  p.set_aside = "/h/.tavrin/config.corrupt-x.json";
  EXPECT_EQ(json::to_compact(p.to_value()),
            R"({"file":"/h/.tavrin/config.json","reason":"missing field `port`",)"
            R"("setAside":"/h/.tavrin/config.corrupt-x.json"})");
}

TEST_F(ConfigTest, DirectoriesAreCreatedWithParents) {
  fs::path root = home_ / "a" / "b" / "lib";
  // Neither a nor b exists yet, so the parents, the root and its three subfolders all come from
  // this one call.
  ensure_directories_sync(root);
  for (const char* sub : {"inbox", "assets", "thumbnails"})
    EXPECT_TRUE(fs::is_directory(root / sub));
}

}  // namespace
}  // namespace tavrin
