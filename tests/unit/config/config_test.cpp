#include "state/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "base/uuid.hpp"

namespace tavrin {
namespace {

// Each test gets its own HOME.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tavrin-home-" + uuid_v4());
    fs::create_directories(home_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path file() { return home_ / ".tavrin" / "config.json"; }
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(write_file(file(), text));
  }
  fs::path home_;
  std::string old_home_;
};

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
  std::string once = *read_file(file());
  ASSERT_TRUE(write_config_sync(c));
  EXPECT_EQ(*read_file(file()), once);
  EXPECT_EQ(once.find("extra"), std::string::npos);
  EXPECT_TRUE(once.ends_with("}\n") && !once.ends_with("\n\n"));
}

TEST_F(ConfigTest, EmptyTokenIsReplacedAndPersisted) {
  put(R"({"rootPath": "/lib", "port": 4000, "token": ""})");
  TavrinConfig c = read_config_sync();
  EXPECT_EQ(c.token.size(), 64u);
  EXPECT_NE(read_file(file())->find(c.token), std::string::npos);
}

TEST_F(ConfigTest, BrokenFilesFallBackToDefaultsAndStayUntouched) {
  const char* cases[] = {
      R"({"rootPath": "/lib", "port": 70000})",
      R"({"rootPath": "/lib", "port": "3210"})",
      R"({"rootPath": "/lib", "port": 1, "port": 2})",
      R"({"rootPath": "/lib", "port": 1, "ollamaUrl": null})",
      R"({"port": 1})",
      R"({"rootPath": "/lib", "port": 1} trailing)",
      R"({"rootPath": "/lib", "port": 3210.0})",
  };
  for (const char* text : cases) {
    put(text);
    TavrinConfig c = read_config_sync();
    EXPECT_EQ(c.root_path, (home_ / "Tavrin").string()) << text;
    EXPECT_EQ(c.port, 3210) << text;
    EXPECT_EQ(*read_file(file()), text);
  }
}

TEST_F(ConfigTest, DirectoriesAreCreatedWithParents) {
  fs::path root = home_ / "a" / "b" / "lib";
  ensure_directories_sync(root);
  for (const char* sub : {"inbox", "assets", "thumbnails"})
    EXPECT_TRUE(fs::is_directory(root / sub));
}

}  // namespace
}  // namespace tavrin
