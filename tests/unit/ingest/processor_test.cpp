/*
 * Takes single files from the inbox of a temporary library through process_file, with a scripted
 * runner answering the media jobs. A take writes a journal note, runs the media job on the inbox
 * file, moves the file into assets and records it in the catalog, and the tests break or observe
 * it at these steps. Because the runner's answer is called in the middle of a take, a test can use
 * it to look at the journal, swap a sidecar or hold the take still. After a failure the file must
 * be in the inbox again with no thumbnail left over. The last two groups test, without the
 * fixture, the naming of files put back and the choice of what follows a take.
 */
#include "ingest/processor.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <regex>

#include "ingest/hand_off.hpp"
#include "ingest/put_back.hpp"
#include "library/intent_journal.hpp"
#include "library/layout.hpp"
#include "support.hpp"

namespace tavrin {
namespace {

using test::write_text;

// Gives each test its own library root, state and runner. The runner is shared with the default
// slot, so a test can change its answer after SetUp and read the recorded jobs afterwards.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_state(root());
    runner_ = std::make_shared<test::ScriptedMediaRunner>();
    set_default_media_runner(runner_);
  }
  // The default runner outlives the fixture unless it is cleared, and answers often capture the
  // locals of a test by reference.
  void TearDown() override { set_default_media_runner(nullptr); }

  fs::path root() const { return dir_.path(); }
  fs::path inbox() const { return root() / "inbox"; }
  // Drops the outcome, so callers judge a take by its effects on disk, catalog, log and jobs.
  // Tests that need the outcome call process_file or take_in themselves.
  void process(const fs::path& p) { run_sync(process_file(p, root().string(), state_)); }
  // Reads the catalog anew at each call, so an earlier result is a snapshot that later takes do
  // not change.
  std::vector<Asset> assets() { return test::read_catalog(state_).assets; }
  std::vector<std::string> inbox_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(inbox())) names.push_back(e.path().filename());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<test::ScriptedMediaRunner> runner_;
};

TEST_F(ProcessorTest, APictureWithoutSidecar) {
  runner_->answer = [](const MediaJob&) {
    MediaOutcome o;
    o.width = 3;
    o.height = 2;
    o.palette = std::vector<std::string>{"#FCFCFC"};
    o.thumbnail_written = true;
    return Result<MediaOutcome>(o);
  };
  write_text(inbox() / "photo.png", "8 bytes!");
  process(inbox() / "photo.png");

  auto all = assets();
  ASSERT_EQ(all.size(), 1u);
  const Asset& a = all[0];
  // The id is random, so only its form can be checked: a version 4 UUID has a 4 at the start of
  // the third group and 8, 9, a or b at the start of the fourth.
  EXPECT_TRUE(std::regex_match(
      a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.id;
  EXPECT_EQ(a.source_url, "");
  EXPECT_EQ(a.source_domain, "");
  EXPECT_EQ(a.page_url, "");
  // With no sidecar to supply a title, the file's own name stands in for it.
  EXPECT_EQ(a.page_title, "photo.png");
  EXPECT_EQ(a.original_name, "photo.png");
  EXPECT_EQ(a.type, AssetType::Image);
  EXPECT_EQ(a.mime_type, "image/png");
  EXPECT_EQ(a.file_name, a.id + ".png");
  EXPECT_EQ(a.file_size, 8u);
  EXPECT_EQ(a.width, 3u);
  EXPECT_EQ(a.height, 2u);
  EXPECT_FALSE(a.saved_at.empty());
  EXPECT_TRUE(a.tags.empty());
  EXPECT_EQ(a.description, std::nullopt);
  EXPECT_EQ(a.color_palette, std::vector<std::string>{"#FCFCFC"});
  EXPECT_EQ(a.category, std::nullopt);
  EXPECT_FALSE(a.ai_enriched);

  EXPECT_TRUE(inbox_names().empty());
  EXPECT_EQ(read_file(root() / "assets" / a.file_name).value_or(""), "8 bytes!");
  auto jobs = runner_->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The job's source is the inbox path, which shows that the media step runs before the file is
  // moved. The job also carries the asset's id, so the id is chosen before the media step.
  EXPECT_EQ(jobs[0], (MediaJob{AssetType::Image, false, inbox() / "photo.png",
                               root() / "thumbnails", a.id}));
  EXPECT_EQ(state_->processing_count.load(), 0u);
}

TEST_F(ProcessorTest, TheExtensionIsStoredInLowerCase) {
  write_text(inbox() / "photo.PNG", "x");
  process(inbox() / "photo.PNG");
  auto all = assets();
  ASSERT_EQ(all.size(), 1u);
  // Only the stored name is lowered; original_name keeps the spelling "photo.PNG".
  EXPECT_EQ(all[0].file_name, all[0].id + ".png");
  EXPECT_EQ(all[0].mime_type, "image/png");
  EXPECT_EQ(all[0].original_name, "photo.PNG");
}

TEST_F(ProcessorTest, SidecarsDecideTheRecordedMembers) {
  // The expected values for one file and its sidecar. The first two members name the file and give
  // the sidecar's text, website_job is the flag expected on the media job, and the rest are
  // compared with the recorded asset.
  struct Case {
    const char* name;
    const char* sidecar;
    bool website_job;
    AssetType type;
    const char* page_title;
    const char* mime;
    uint64_t size;
    std::optional<std::string> description;
    const char* original;
    const char* source_url;
  };
  // A sidecar counts as a whole or not at all. The null title in nulltitle.png and the repeated
  // key in dup.png discard it, so the title falls back to the file name and even a valid sourceUrl
  // is lost. In an accepted sidecar an absent title is recorded as empty, as for sized.png, whose
  // given size 123 and empty MIME type also replace the 4 and "image/png" found from the file. An
  // unknown type such as "Image" falls back to the type of the extension.
  const Case cases[] = {
      {"shot.png",
       R"({"sourceUrl": "https://e.com/p", "sourceDomain": "e.com", "pageTitle": "Page",
           "pageUrl": "https://e.com/", "type": "website", "metaDescription": "About",
           "originalName": "capture.png"})",
       true, AssetType::Website, "Page", "image/png", 4, "About", "capture.png", "https://e.com/p"},
      {"nulltitle.png", R"({"pageTitle": null, "sourceUrl": "https://e.com/"})", false,
       AssetType::Image, "nulltitle.png", "image/png", 4, std::nullopt, "nulltitle.png", ""},
      {"sized.png", R"({"fileSize": 123, "mimeType": ""})", false, AssetType::Image, "", "", 123,
       std::nullopt, "sized.png", ""},
      {"capital.png", R"({"type": "Image"})", false, AssetType::Image, "", "image/png", 4,
       std::nullopt, "capital.png", ""},
      {"retyped.png", R"({"type": "pdf"})", false, AssetType::Pdf, "", "image/png", 4, std::nullopt,
       "retyped.png", ""},
      {"dup.png", R"({"pageTitle": "a", "pageTitle": "b"})", false, AssetType::Image, "dup.png",
       "image/png", 4, std::nullopt, "dup.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = inbox() / c.name;
    write_text(file, "four");
    // The sidecar's name is the full file name plus the suffix, as in shot.png.meta.json, so the
    // file's extension stays part of it.
    write_text(fs::path(file) += ".meta.json", c.sidecar);
    // The cases share one library, so the catalog grows by one each time and the newest asset is
    // the last.
    size_t before = assets().size();
    process(file);
    auto all = assets();
    ASSERT_EQ(all.size(), before + 1);
    const Asset& a = all.back();
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.page_title, c.page_title);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.file_size, c.size);
    EXPECT_EQ(a.description, c.description);
    EXPECT_EQ(a.original_name, c.original);
    EXPECT_EQ(a.source_url, c.source_url);
    EXPECT_EQ(runner_->jobs().back().website, c.website_job);
    // The sidecar's type changes the record but not the kind of media work: retyped.png is
    // recorded as Pdf, yet its job is still for an Image.
    EXPECT_EQ(runner_->jobs().back().type, AssetType::Image);  // the extension's type
    EXPECT_FALSE(fs::exists(fs::path(file) += ".meta.json"));  // deleted, read or not
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(ProcessorTest, NamesThatAreNotAssetsAreLeftAlone) {
  // The last extension decides, so x.png.tmp is no picture. A good extension is not enough either:
  // .hidden.png is ruled out by its leading dot and odd\xFF.png by a byte that is not valid UTF-8.
  const char* names[] = {
      ".DS_Store",   "partial.tmp", "photo.png.meta.json", "notes.txt",      "README",   "clip.flv",
      "picture.jxl", ".hidden.png", "odd\xFF.png",         "archive.tar.gz", "x.png.tmp"};
  // One byte of content keeps emptiness from being the reason a file is passed over.
  for (const char* n : names) write_text(inbox() / n, "x");
  for (const char* n : names) process(inbox() / n);
  EXPECT_TRUE(runner_->jobs().empty());
  EXPECT_TRUE(assets().empty());
  EXPECT_EQ(inbox_names().size(), std::size(names));
}

TEST_F(ProcessorTest, AnAbnormalMediaStepLeavesTheFileInTheInbox) {
  test::LogCapture log("tavrin_desktop::processor");
  // The answer writes a thumbnail before it fails, as a worker that dies halfway could, so the
  // cleanup has something to remove.
  runner_->answer = [this](const MediaJob& job) -> Result<MediaOutcome> {
    write_text(job.thumbnails_dir / (job.id + "_thumb.jpg"), "partial");
    return fail(ErrorKind::Unavailable, "media worker crashed (signal 11)");
  };
  write_text(inbox() / "photo.png", "x");
  write_text(inbox() / "photo.png.meta.json", "{}");
  process(inbox() / "photo.png");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error Failed to process photo.png: media worker crashed "
                                     "(signal 11)"});
  // The sidecar must survive along with the file, or a later attempt would record the file without
  // its data.
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"photo.png", "photo.png.meta.json"}));
  EXPECT_TRUE(fs::is_empty(root() / "thumbnails"));
  EXPECT_TRUE(fs::is_empty(root() / "assets"));
  EXPECT_TRUE(assets().empty());
  EXPECT_EQ(state_->processing_count.load(), 0u);
}

TEST_F(ProcessorTest, AFailedMoveLeavesTheFileAndRemovesItsThumbnail) {
  test::LogCapture log("tavrin_desktop::processor");
  runner_->answer = [](const MediaJob& job) -> Result<MediaOutcome> {
    write_text(job.thumbnails_dir / (job.id + "_thumb.jpg"), "thumb");
    MediaOutcome o;
    o.thumbnail_written = true;
    return o;
  };
  // With the target folder gone the move fails, but only after the media step has succeeded, so a
  // finished thumbnail is on disk by then.
  fs::remove_all(root() / "assets");
  write_text(inbox() / "photo.png", "x");
  process(inbox() / "photo.png");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "error Failed to process photo.png: No such file or directory (os "
                             "error 2)"});
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"photo.png"});
  EXPECT_TRUE(fs::is_empty(root() / "thumbnails"));  // it belongs to no asset
  EXPECT_TRUE(assets().empty());
}

TEST_F(ProcessorTest, AFailedCatalogWritePutsTheFileBackWithItsSidecar) {
  test::LogCapture log("tavrin_desktop::processor");
  runner_->answer = [](const MediaJob& job) -> Result<MediaOutcome> {
    write_text(job.thumbnails_dir / (job.id + "_thumb.jpg"), "thumb");
    MediaOutcome o;
    o.thumbnail_written = true;
    return o;
  };
  // The catalog's temporary file cannot be created where a folder stands.
  fs::create_directories(root() / "catalog.tmp");
  const std::string sidecar = R"({"sourceUrl":"https://example.com/a.png"})";
  write_text(inbox() / "photo.png", "x");
  write_text(inbox() / "photo.png.meta.json", sidecar);
  process(inbox() / "photo.png");
  // Checked with ASSERT because the next line indexes the list. Only the start of the message is
  // compared, as the rest depends on how the write fails.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("error Failed to process photo.png: ")) << log.lines()[0];
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"photo.png", "photo.png.meta.json"}));
  EXPECT_EQ(read_file(inbox() / "photo.png.meta.json").value_or(""), sidecar);
  // The file had already been moved when the catalog write failed, so putting it back must empty
  // this folder again.
  EXPECT_TRUE(fs::is_empty(root() / "assets"));
  EXPECT_TRUE(fs::is_empty(root() / "thumbnails"));
  EXPECT_EQ(state_->processing_count.load(), 0u);

  // Once the catalog can be written, the next attempt records the file with its sidecar's data.
  fs::remove(root() / "catalog.tmp");
  // The retry runs with the same answer and with the sidecar the first attempt kept; the recorded
  // source_url shows that its data was not lost.
  process(inbox() / "photo.png");
  auto recorded = assets();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].source_url, "https://example.com/a.png");
  EXPECT_TRUE(fs::is_empty(inbox()));
}

TEST_F(ProcessorTest, EachMissingVideoOrPdfThumbnailIsWarned) {
  test::LogCapture log("tavrin_desktop::processor");
  for (const char* n : {"clip.mp4", "clip.webm", "doc.pdf", "drawing.svg", "pic.gif"})
    write_text(inbox() / n, "x");
  for (const char* n : {"clip.mp4", "clip.webm", "doc.pdf", "drawing.svg", "pic.gif"})
    process(inbox() / n);
  // Two videos give two warnings, so the message is repeated per file. The SVG and the GIF lack a
  // thumbnail too but are not mentioned.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning Could not generate video thumbnail (ffmpeg may not be installed)",
                "warning Could not generate video thumbnail (ffmpeg may not be installed)",
                "warning Could not generate PDF thumbnail for " + (inbox() / "doc.pdf").string(),
            }));
  auto all = assets();
  // A missing thumbnail is no failure: all five files are recorded.
  ASSERT_EQ(all.size(), 5u);
  const AssetType types[] = {AssetType::Video, AssetType::Video, AssetType::Pdf, AssetType::Vector,
                             AssetType::Image};
  const char* mimes[] = {"video/mp4", "video/webm", "application/pdf", "image/svg+xml",
                         "image/gif"};
  // Files are processed one after another, so assets and jobs have the same order as the two
  // tables and one index serves all four.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].type, types[i]);
    EXPECT_EQ(all[i].mime_type, mimes[i]);
    EXPECT_EQ(all[i].width, std::nullopt);
    EXPECT_EQ(all[i].color_palette, std::nullopt);
    EXPECT_EQ(runner_->jobs()[i].type, types[i]);
  }
}

TEST_F(ProcessorTest, TheCountCoversEachRunWhateverItsOutcome) {
  for (bool succeed : {true, false}) {
    // Two latches hold the take at a known point: inside opens once the media job has begun, and
    // release keeps the job from ending until the count has been read.
    std::latch inside(1), release(1);
    runner_->answer = [&](const MediaJob&) -> Result<MediaOutcome> {
      inside.count_down();
      release.wait();
      if (succeed) return MediaOutcome{};
      return fail(ErrorKind::TimedOut, "media worker timed out after 60 s");
    };
    fs::path file = inbox() / (succeed ? "ok.png" : "bad.png");
    write_text(file, "x");
    // Spawned rather than run with process(), which would block this thread until the end and
    // leave nobody to open release.
    auto fut = asio::co_spawn(Runtime::current().executor(),
                              process_file(file, root().string(), state_), asio::use_future);
    inside.wait();
    EXPECT_EQ(state_->processing_count.load(), 1u);
    EXPECT_EQ(state_->status().queue_size, 1u);
    release.count_down();
    // Waits for the take to finish, which the count of 0 depends on. It also keeps the latches,
    // which the answer holds by reference, alive until the take is done with them.
    fut.get();
    EXPECT_EQ(state_->processing_count.load(), 0u);
  }
}

TEST_F(ProcessorTest, TheSamePictureTwiceMakesTwoAssets) {
  for (int i = 0; i < 2; ++i) {
    write_text(inbox() / "photo.png", "x");
    process(inbox() / "photo.png");
  }
  auto all = assets();
  ASSERT_EQ(all.size(), 2u);
  // Takes are not matched by name or content, so the second picture gets an id of its own and does
  // not replace the first.
  EXPECT_NE(all[0].id, all[1].id);
}

TEST_F(ProcessorTest, TheOutcomeSaysWhatBecameOfTheFile) {
  write_text(inbox() / "taken.png", "x");
  write_text(inbox() / "notes.txt", "x");
  write_text(inbox() / "failed.png", "x");
  auto outcome = [&](const char* n) {
    return run_sync(process_file(inbox() / n, root().string(), state_));
  };
  EXPECT_EQ(outcome("taken.png"), IntakeOutcome::Taken);
  EXPECT_EQ(outcome("notes.txt"), IntakeOutcome::PassedOver);
  // Installed only now, because taken.png needed a media step that succeeds.
  runner_->answer = [](const MediaJob&) -> Result<MediaOutcome> {
    return fail(ErrorKind::Unavailable, "media worker crashed (signal 11)");
  };
  EXPECT_EQ(outcome("failed.png"), IntakeOutcome::Failed);
}

// Files that look like assets but must not be taken in are passed over with the reason and left
// where they are; the watcher, not the processor, reports them (once).
TEST_F(ProcessorTest, EmptyFilesLinksAndNamesThatAreNotUtf8ArePassedOverWithTheReasonAndLeft) {
  test::LogCapture log("tavrin_desktop::processor");
  write_text(root() / "secret.png", "not the library's");
  // The link's target exists, has content and ends in .png, so being a link is the only ground
  // left for passing it over.
  write_text(inbox() / "empty.png", "");
  fs::create_symlink(root() / "secret.png", inbox() / "link.png");
  write_text(inbox() / "caf\xE9.png", "x");
  const std::pair<const char*, const char*> cases[] = {
      {"empty.png", "The file is empty"},
      {"link.png", "A symbolic link (links are not followed)"},
      {"caf\xE9.png", "The name is not valid UTF-8"},
  };
  for (const auto& [n, reason] : cases) {
    // Calls take_in, because its result carries the reason along with the outcome; process_file
    // returns the outcome alone.
    Intake intake = run_sync(take_in(inbox() / n, root().string(), state_));
    EXPECT_EQ(intake.outcome, IntakeOutcome::PassedOver) << n;
    EXPECT_EQ(intake.reason, reason) << n;
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_TRUE(runner_->jobs().empty());
  EXPECT_TRUE(assets().empty());
  EXPECT_EQ(inbox_names(), (std::vector<std::string>{"caf\xE9.png", "empty.png", "link.png"}));
  EXPECT_TRUE(fs::is_symlink(inbox() / "link.png"));
}

// While a file is taken in, a note in the library's journal says so; it is gone afterwards,
// whether the take succeeded or failed.
TEST_F(ProcessorTest, ATakeIsNotedWhileItRuns) {
  // A second journal object on the same folder, so what it lists has been written to disk and is
  // not just held in memory by the processor.
  const IntentJournal journal(LibraryLayout(root()).journal());
  std::vector<Intent> seen;
  runner_->answer = [&](const MediaJob& job) -> Result<MediaOutcome> {
    // Runs during the media step, when one note should exist. Notes are gathered over both takes,
    // so a note left behind by the first would show up as a third entry.
    for (const auto& e : journal.list().entries) seen.push_back(e.intent);
    if (job.source.filename() == "bad.png") return fail(ErrorKind::Unavailable, "crashed");
    return MediaOutcome{};
  };
  write_text(inbox() / "good.png", "x");
  write_text(inbox() / "bad.png", "x");
  process(inbox() / "good.png");
  process(inbox() / "bad.png");
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(runner_->jobs().size(), 2u);
  // The note holds both names, the stored one (id plus ".png") and the one in the inbox, so that
  // an interrupted take can be traced from either side.
  EXPECT_EQ(seen[0], (Intent{Intent::Kind::Take, runner_->jobs()[0].id,
                             runner_->jobs()[0].id + ".png", "good.png"}));
  EXPECT_EQ(seen[1].inbox_name, "bad.png");
  EXPECT_TRUE(journal.list().entries.empty());
}

TEST_F(ProcessorTest, ATakeThatCannotBeNotedIsNotBegun) {
  test::LogCapture log("tavrin_desktop::processor");
  // A plain file at the folder's path makes writing a note impossible. The empty job list below
  // then shows that the note comes before the media step.
  write_text(LibraryLayout(root()).journal(), "a file where the journal folder should be");
  write_text(inbox() / "photo.png", "x");
  EXPECT_EQ(run_sync(process_file(inbox() / "photo.png", root().string(), state_)),
            IntakeOutcome::Failed);
  EXPECT_TRUE(runner_->jobs().empty());
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"photo.png"});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("error Failed to process photo.png: ")) << log.lines()[0];
}

// A sidecar written anew while its file was being taken in belongs to a new file of that name:
// it stays in the inbox, and the asset keeps what the old sidecar said.
TEST_F(ProcessorTest, ASidecarReplacedDuringTheTakeStays) {
  const fs::path side = inbox() / "photo.png.meta.json";
  runner_->answer = [&](const MediaJob&) -> Result<MediaOutcome> {
    write_text(inbox() / "next.tmp", R"({"pageTitle":"second"})");
    // The rename puts a different file under the sidecar's name, after the first one was read.
    // Deleting by name alone at the end of the take would destroy the new one.
    fs::rename(inbox() / "next.tmp", side);
    return MediaOutcome{};
  };
  write_text(inbox() / "photo.png", "x");
  write_text(side, R"({"pageTitle":"first"})");
  process(inbox() / "photo.png");
  ASSERT_EQ(assets().size(), 1u);
  EXPECT_EQ(assets()[0].page_title, "first");
  EXPECT_EQ(inbox_names(), std::vector<std::string>{"photo.png.meta.json"});
  EXPECT_EQ(read_file(side).value_or(""), R"({"pageTitle":"second"})");
}

TEST(PutBack, NeverReplacesAFileInTheInbox) {
  TempDir dir;
  const fs::path inbox = dir.path();
  // Creates a new file to move on every call, with its own content, and asks for the same name
  // p.png each time.
  const auto put = [&](const std::string& content) {
    write_text(dir.path() / "moving", content);
    return put_back_into_inbox(dir.path() / "moving", inbox, "p.png", "0b7cbd2e-6f0d");
  };
  // The first call finds p.png free. The second adds the first eight characters of the id,
  // "0b7cbd2e", and the third, finding that name taken too, adds the counter 2.
  const char* expected[] = {"p.png", "p (0b7cbd2e).png", "p (0b7cbd2e-2).png"};
  for (int i = 0; i < 3; ++i) {
    auto back = put(std::to_string(i));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->filename(), expected[i]);
  }
  // The contents "0", "1" and "2" are still under their own names, so no call wrote over an
  // earlier file.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(inbox / expected[i]), std::to_string(i));
  EXPECT_FALSE(fs::exists(dir.path() / "moving"));
  // The name q.png is free, so the error can only come from the missing source.
  auto missing = put_back_into_inbox(dir.path() / "gone", inbox, "q.png", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(HandOff, DecisionTable) {
  const fs::path stored = "/lib/assets/id.png", thumb = "/lib/thumbnails/id_thumb.jpg";
  using K = HandOff::Kind;
  struct Case {
    AssetType type;
    ModelSettings models;  // url, text, vision, embedding
    HandOff expected;
  };
  // The url is the same in all five, so only the model names decide; an empty name means that the
  // model is not set.
  const ModelSettings all{"u", "t", "v", "e"}, none{"u", "", "", ""}, embed_only{"u", "", "", "e"},
      text_only{"u", "t", "", ""}, vision_only{"u", "", "v", ""};
  // An image needs the vision model to be enriched and a PDF the text model, and both are read
  // from the stored file; a vector drawing is enriched from its thumbnail. Where the needed model
  // is missing, an embedding model still allows EmbedMetadata, and without one nothing follows.
  // Video and Website get no more than EmbedMetadata even with every model set.
  const Case cases[] = {
      {AssetType::Image, all, {K::Enrich, stored}},
      {AssetType::Image, vision_only, {K::Enrich, stored}},
      {AssetType::Image, embed_only, {K::EmbedMetadata, {}}},
      {AssetType::Image, text_only, {K::Nothing, {}}},
      {AssetType::Image, none, {K::Nothing, {}}},
      {AssetType::Vector, all, {K::Enrich, thumb}},
      {AssetType::Vector, embed_only, {K::EmbedMetadata, {}}},
      {AssetType::Pdf, all, {K::Enrich, stored}},
      {AssetType::Pdf, text_only, {K::Enrich, stored}},
      {AssetType::Pdf, vision_only, {K::Nothing, {}}},
      {AssetType::Pdf, embed_only, {K::EmbedMetadata, {}}},
      {AssetType::Video, all, {K::EmbedMetadata, {}}},
      {AssetType::Video, none, {K::Nothing, {}}},
      {AssetType::Website, all, {K::EmbedMetadata, {}}},
      {AssetType::Website, vision_only, {K::Nothing, {}}},
  };
  for (const auto& c : cases) {
    // Names the type and the text, vision and embedding models in that order, so a failing row can
    // be told from the others of its type.
    SCOPED_TRACE(std::string(asset_type_name(c.type)) + " " + c.models.text_model + "/" +
                 c.models.vision_model + "/" + c.models.embedding_model);
    EXPECT_EQ(decide_hand_off(c.type, c.models, stored, thumb), c.expected);
  }
}

}  // namespace
}  // namespace tavrin
