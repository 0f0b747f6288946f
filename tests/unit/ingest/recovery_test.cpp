#include "ingest/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "library/catalog_store.hpp"
#include "library/embedding_store.hpp"
#include "library/intent_journal.hpp"
#include "library/layout.hpp"
#include "state/trash.hpp"
#include "support.hpp"

namespace tavrin {
namespace {

// Two ids of the form the processor gives.
const std::string kA = "0b7cbd2e-6f0d-4c2a-9d35-2a8f2f6c1a01";
const std::string kB = "5d0f8c53-1e44-4a8b-8f6e-9c1c4b7e2b02";

// A library root as a crash could leave it; the test lays out files, records and notes.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_runtime();
    ensure_directories_sync(root());
    catalog_ = std::make_shared<CatalogStore>(root());
    embeddings_ = std::make_shared<EmbeddingStore>(root());
  }

  const fs::path& root() const { return dir_.path(); }
  LibraryLayout layout() const { return LibraryLayout(root()); }
  fs::path inbox(const std::string& n) const { return layout().inbox() / n; }
  fs::path asset(const std::string& n) const { return layout().asset_file(n); }
  fs::path thumb(const std::string& id) const { return layout().thumbnail(id); }

  void file(const fs::path& p, std::string_view text = "bytes") { test::write_text(p, text); }
  void record(const std::string& id, const std::string& file_name) {
    Catalog c = catalog_->read_sync();
    Asset a;
    a.id = id;
    a.type = AssetType::Image;
    a.mime_type = "image/png";
    a.file_name = file_name;
    a.original_name = "p.png";
    a.page_title = "p.png";
    a.saved_at = "2026-01-01T00:00:00+00:00";
    c.assets.push_back(a);
    ASSERT_TRUE(catalog_->write_sync(c));
  }
  void note(Intent intent) { ASSERT_TRUE(IntentJournal(layout().journal()).note(intent, false)); }
  static Intent take(const std::string& id, const std::string& inbox_name) {
    return Intent{Intent::Kind::Take, id, id + ".png", inbox_name};
  }
  static Intent removal(const std::string& id) {
    return Intent{Intent::Kind::Delete, id, id + ".png", ""};
  }
  size_t notes() const { return IntentJournal(layout().journal()).list().entries.size(); }

  RecoverySummary recover() { return recover_library(root(), *catalog_, embeddings_.get()); }

  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::shared_ptr<CatalogStore> catalog_;
  std::shared_ptr<EmbeddingStore> embeddings_;
};

// Killed after the move into assets/, before the record was written: the file goes back beside
// its sidecar, the thumbnail goes.
TEST_F(RecoveryTest, AnUnrecordedMoveGoesBackBesideItsSidecar) {
  file(inbox("p.png.meta.json"), "{}");
  file(asset(kA + ".png"), "picture");
  file(thumb(kA));
  note(take(kA, "p.png"));
  RecoverySummary expected;
  expected.returned = 1;
  EXPECT_EQ(recover(), expected);
  EXPECT_EQ(names(layout().inbox()), (std::vector<std::string>{"p.png", "p.png.meta.json"}));
  EXPECT_EQ(*read_file(inbox("p.png")), "picture");
  EXPECT_EQ(names(layout().assets()), std::vector<std::string>{});
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{});
  EXPECT_EQ(notes(), 0u);
}

// Killed before the move: only the thumbnail was made; the file waits in the inbox.
TEST_F(RecoveryTest, ATakeCutOffBeforeTheMoveLeavesTheInboxFileAndDropsTheThumbnail) {
  file(inbox("p.png"), "picture");
  file(thumb(kA));
  note(take(kA, "p.png"));
  EXPECT_EQ(recover(), RecoverySummary{});
  EXPECT_EQ(names(layout().inbox()), std::vector<std::string>{"p.png"});
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{});
  EXPECT_EQ(notes(), 0u);
}

// Killed after the record, before the sidecar went: the sidecar goes now, unless a new file of
// that name has arrived since (then the sidecar may be its own).
TEST_F(RecoveryTest, ARecordedTakeLosesOnlyItsSidecar) {
  record(kA, kA + ".png");
  file(asset(kA + ".png"));
  file(thumb(kA));
  file(inbox("p.png.meta.json"), "{}");
  note(take(kA, "p.png"));
  record(kB, kB + ".png");
  file(asset(kB + ".png"));
  file(inbox("q.png"), "a new q");
  file(inbox("q.png.meta.json"), "{}");
  note(take(kB, "q.png"));
  RecoverySummary expected;
  expected.sidecars = 1;
  EXPECT_EQ(recover(), expected);
  EXPECT_EQ(names(layout().inbox()), (std::vector<std::string>{"q.png", "q.png.meta.json"}));
  EXPECT_EQ(names(layout().assets()), (std::vector<std::string>{kA + ".png", kB + ".png"}));
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{kA + "_thumb.jpg"});
  EXPECT_EQ(notes(), 0u);
}

// A new file has taken the name meanwhile: it is never replaced; the returned one gets a variant.
TEST_F(RecoveryTest, AReturnedFileNeverReplacesANewOneOfItsName) {
  file(inbox("p.png"), "new");
  file(asset(kA + ".png"), "old");
  note(take(kA, "p.png"));
  EXPECT_EQ(recover().returned, 1u);
  const std::string variant = "p (" + kA.substr(0, 8) + ").png";
  EXPECT_EQ(names(layout().inbox()), (std::vector<std::string>{variant, "p.png"}));
  EXPECT_EQ(*read_file(inbox("p.png")), "new");
  EXPECT_EQ(*read_file(inbox(variant)), "old");
}

// Killed after the record was removed: file, thumbnail and vector go now. A deletion whose record
// is still there never happened: everything stays.
TEST_F(RecoveryTest, ADeletionWhoseRecordIsGoneIsCompleted) {
  file(asset(kA + ".png"));
  file(thumb(kA));
  embeddings_->set(kA, {1, 0, 0});
  note(removal(kA));
  record(kB, kB + ".png");
  file(asset(kB + ".png"));
  file(thumb(kB));
  embeddings_->set(kB, {0, 1, 0});
  note(removal(kB));
  RecoverySummary expected;
  expected.deletions = 1;
  expected.deleted_ids = {kA};
  EXPECT_EQ(recover(), expected);
  EXPECT_EQ(names(layout().assets()), std::vector<std::string>{kB + ".png"});
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{kB + "_thumb.jpg"});
  EXPECT_EQ(embeddings_->ids(), std::vector<std::string>{kB});
  EXPECT_EQ(EmbeddingStore(root()).ids(), std::vector<std::string>{kB});  // written
  EXPECT_EQ(notes(), 0u);
}

// The file of a deletion being completed goes to the trash, so it can still be restored.
TEST_F(RecoveryTest, ACompletedDeletionPutsTheFileInTheTrash) {
  class ListTrash final : public Trash {
   public:
    explicit ListTrash(fs::path folder) : folder_(std::move(folder)) {}
    Status move_to_trash(const fs::path& file) override {
      fs::rename(file, folder_ / file.filename());
      return {};
    }

   private:
    fs::path folder_;
  };
  const fs::path bin = root() / "bin";
  fs::create_directory(bin);
  ListTrash trash(bin);
  file(asset(kA + ".png"), "the picture");
  file(thumb(kA));
  note(removal(kA));
  EXPECT_EQ(recover_library(root(), *catalog_, embeddings_.get(), &trash).deletions, 1u);
  EXPECT_EQ(names(layout().assets()), std::vector<std::string>{});
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{});  // made again if restored
  EXPECT_EQ(read_file(bin / (kA + ".png")).value_or(""), "the picture");
}

// Without notes: thumbnails without a record go; stored files without a record come back to the
// inbox; files that the processor did not name, and vectors, are left alone.
TEST_F(RecoveryTest, SweepsRemoveOrphansAndReturnUnrecordedStoredFiles) {
  record(kB, kB + ".png");
  file(asset(kB + ".png"));
  file(thumb(kB));
  file(thumb(kA));
  file(asset(kA + ".jpg"), "lost");
  file(asset("notes.txt"));
  file(asset(kA + ".txt"));
  embeddings_->set(kA, {1, 0});
  embeddings_->set(kB, {0, 1});
  RecoverySummary expected;
  expected.returned = 1;
  expected.thumbnails = 1;
  EXPECT_EQ(recover(), expected);
  EXPECT_EQ(names(layout().inbox()), std::vector<std::string>{kA + ".jpg"});
  EXPECT_EQ(names(layout().assets()),
            (std::vector<std::string>{kA + ".txt", kB + ".png", "notes.txt"}));
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{kB + "_thumb.jpg"});
  std::vector<std::string> vectors = embeddings_->ids();
  std::sort(vectors.begin(), vectors.end());
  EXPECT_EQ(vectors, (std::vector<std::string>{kA, kB}));
}

// Without readable records nothing can be told apart: only uploads are dealt with. The store
// sets the unreadable catalog aside when the program starts, before recovery runs.
TEST_F(RecoveryTest, AnUnreadableCatalogLeavesTheLibraryAsItIs) {
  ASSERT_TRUE(write_file(layout().catalog(), "{\"version\": 1, \"assets\": [{}]}"));
  catalog_ = std::make_shared<CatalogStore>(root());
  file(asset(kA + ".png"));
  file(thumb(kA));
  note(take(kA, "p.png"));
  note(removal(kB));
  file(inbox(LibraryLayout::upload_temp_name("u.png")));
  RecoverySummary expected;
  expected.uploads_dropped = 1;
  EXPECT_EQ(recover(), expected);
  EXPECT_EQ(names(layout().assets()), std::vector<std::string>{kA + ".png"});
  EXPECT_EQ(names(layout().thumbnails()), std::vector<std::string>{kA + "_thumb.jpg"});
  EXPECT_EQ(notes(), 2u);
}

// An upload beside its sidecar lacked only its rename; any other upload temporary is removed.
TEST_F(RecoveryTest, UploadsAreFinishedOrRemoved) {
  const auto temp = [](const std::string& n) { return LibraryLayout::upload_temp_name(n); };
  file(inbox(temp("a.png")), "whole");  // its sidecar is in place
  file(inbox("a.png.meta.json"), "{}");
  file(inbox(temp("b.png")), "part");   // nothing says it is whole
  file(inbox(temp("c.png")), "whole");  // its sidecar was not in place yet
  file(inbox(temp("c.png.meta.json")), "{}");
  file(inbox(".DS_Store"));
  RecoverySummary expected;
  expected.uploads_finished = 1;
  expected.uploads_dropped = 3;
  EXPECT_EQ(recover(), expected);
  EXPECT_EQ(names(layout().inbox()),
            (std::vector<std::string>{".DS_Store", "a.png", "a.png.meta.json"}));
  EXPECT_EQ(*read_file(inbox("a.png")), "whole");
}

}  // namespace
}  // namespace tavrin
