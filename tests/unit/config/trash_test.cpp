/*
 * Checks how discard_file gets rid of a file: it offers it to the trash first, and deletes it with
 * a warning if the trash refuses or there is none. A small Trash that moves files into a folder,
 * or refuses them, makes the outcome readable from that folder and the captured log.
 */
#include "state/trash.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

// A trash that keeps the files it is given in a folder, or refuses them.
class FolderTrash final : public Trash {
 public:
  FolderTrash(fs::path folder, bool works) : folder_(std::move(folder)), works_(works) {}
  Status move_to_trash(const fs::path& file) override {
    if (!works_) return fail(ErrorKind::Unavailable, "Trash not supported on this volume");
    std::error_code ec;
    // The file name is kept, and both places lie in one temporary folder, so a rename is enough.
    fs::rename(file, folder_ / file.filename(), ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    return {};
  }

 private:
  fs::path folder_;
  bool works_;
};

TEST(DiscardFile, TrashFirstThenDeleteForGoodSayingSo) {
  TempDir dir;
  fs::create_directory(dir / "trash");
  // Both share one folder, so a refused file would be found there if it had been moved after all.
  FolderTrash working(dir / "trash", true), refusing(dir / "trash", false);
  struct Case {
    const char* name;
    Trash* trash;
    Discarded want;
    bool in_trash;
    size_t warnings;
  };
  const Case cases[] = {
      {"kept.png", &working, Discarded::Trashed, true, 0},
      {"refused.png", &refusing, Discarded::Deleted, false, 1},
      {"no-trash.png", nullptr, Discarded::Deleted, false, 1},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that its lines count this case alone.
    testing::LogCapture log({"tavrin_desktop::trash"});
    ASSERT_TRUE(write_file(dir / c.name, "bytes"));
    EXPECT_EQ(discard_file(c.trash, dir / c.name, std::string("the file ") + c.name), c.want)
        << c.name;
    EXPECT_FALSE(fs::exists(dir / c.name)) << c.name;
    EXPECT_EQ(fs::exists(dir / "trash" / c.name), c.in_trash) << c.name;
    EXPECT_EQ(log.lines().size(), c.warnings) << c.name;
    if (c.warnings) {
      const std::string why =
          c.trash ? "Trash not supported on this volume" : "no trash on this system";
      EXPECT_EQ(
          log.count(spdlog::level::warn, std::string("Could not move the file ") + c.name +
                                             " to the trash (" + why + "): deleted it for good"),
          1u)
          << c.name;
    }
  }
  // A file that is not there is reported as Missing even with a working trash.
  EXPECT_EQ(discard_file(&working, dir / "never-there.png", "x"), Discarded::Missing);
}

}  // namespace
}  // namespace tavrin
