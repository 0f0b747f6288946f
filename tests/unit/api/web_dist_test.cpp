/*
 * Builds small folder trees on disk and checks which dashboard folder find_web_dist_from picks for
 * a given executable path. A bundle's Resources/web-dist and an installed share/tavrin/web-dist
 * are both looked for beside the executable's folder, and packages/web/dist in that folder or
 * above it. The tests fix the precedence between these places and the depth of the upward search.
 * The executable itself is never created, so its path alone drives the lookup.
 */
#include "api/web_dist.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace tavrin::api {
namespace {

class WebDist : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh UUID keeps parallel runs, and trees left by an aborted run, apart.
    root_ = fs::temp_directory_path() / ("tavrin-webdist-" + uuid_v4());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void make_index(const fs::path& dir) {
    fs::create_directories(dir);
    ASSERT_TRUE(write_file(dir / "index.html", "<html></html>"));
  }
  fs::path root_;
};

TEST_F(WebDist, ApplicationBundle) {
  fs::path contents = root_ / "Tavrin.app" / "Contents";
  make_index(contents / "Resources" / "web-dist");
  make_index(contents / "MacOS" / "packages" / "web" / "dist");  // the bundle wins
  EXPECT_EQ(find_web_dist_from(contents / "MacOS" / "tavrin"), contents / "Resources" / "web-dist");
}

TEST_F(WebDist, InstalledBesideTheProgramsFolder) {
  fs::path usr = root_ / "usr";
  make_index(usr / "share" / "tavrin" / "web-dist");
  make_index(usr / "bin" / "packages" / "web" / "dist");  // the installed one wins
  EXPECT_EQ(find_web_dist_from(usr / "bin" / "tavrin"), usr / "share" / "tavrin" / "web-dist");
  // Another program's folder under share does not count.
  fs::path other = root_ / "opt";
  make_index(other / "share" / "other" / "web-dist");
  EXPECT_EQ(find_web_dist_from(other / "bin" / "tavrin"), std::nullopt);
}

TEST_F(WebDist, BundleBeforeInstalled) {
  fs::path contents = root_ / "Tavrin.app" / "Contents";
  make_index(contents / "Resources" / "web-dist");
  // Both candidates hang off the same Contents folder, so only precedence can decide between them.
  make_index(contents / "share" / "tavrin" / "web-dist");
  EXPECT_EQ(find_web_dist_from(contents / "MacOS" / "tavrin"), contents / "Resources" / "web-dist");
}

TEST_F(WebDist, DevelopmentTreeUpToNineLevelsNearestFirst) {
  fs::path deep = root_;
  // i runs from 0 to 8, giving d0/d1/.../d8: the search has to look at the executable's folder and
  // nine parents.
  for (int i = 0; i < 9; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  make_index(root_ / "packages" / "web" / "dist");
  // The executable's folder is 9 levels below root_: found.
  EXPECT_EQ(find_web_dist_from(deep / "tavrin"), root_ / "packages" / "web" / "dist");
  // A nearer one wins.
  fs::path nearer = root_ / "d0" / "d1";
  make_index(nearer / "packages" / "web" / "dist");
  EXPECT_EQ(find_web_dist_from(deep / "tavrin"), nearer / "packages" / "web" / "dist");
  // The executable's own folder counts.
  EXPECT_EQ(find_web_dist_from(nearer / "tavrin"), nearer / "packages" / "web" / "dist");
}

TEST_F(WebDist, TenLevelsIsTooFar) {
  fs::path deep = root_;
  for (int i = 0; i < 10; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  // The index now sits ten folders above the executable's, one step past the limit.
  make_index(root_ / "packages" / "web" / "dist");
  EXPECT_EQ(find_web_dist_from(deep / "tavrin"), std::nullopt);
}

TEST_F(WebDist, FolderWithoutIndexIsNotADashboard) {
  // The folder is one level above bin, well within reach, so only the missing index.html can
  // explain the empty result.
  fs::create_directories(root_ / "packages" / "web" / "dist");
  EXPECT_EQ(find_web_dist_from(root_ / "bin" / "tavrin"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::api
