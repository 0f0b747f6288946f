#include "ingest/processor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ai/document_text.hpp"
#include "ai/embedding_text.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "ingest/file_stamp.hpp"
#include "ingest/file_types.hpp"
#include "ingest/hand_off.hpp"
#include "ingest/inbox_screen.hpp"
#include "ingest/media_runner.hpp"
#include "ingest/put_back.hpp"
#include "ingest/sidecar.hpp"
#include "library/intent_journal.hpp"
#include "library/layout.hpp"
#include "state/state.hpp"

namespace tavrin {
namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::processor");
  return l;
}

struct Measured {
  std::optional<SidecarMetadata> sidecar;
  FileStamp sidecar_stamp;  // the sidecar file as it was read
  uint64_t size = 0;
};

// Keeps processing_count raised for the lifetime of one run, even if the run throws.
class CountGuard {
 public:
  explicit CountGuard(std::atomic<uint32_t>& count) : count_(count) { count_.fetch_add(1); }
  ~CountGuard() { count_.fetch_sub(1); }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;

 private:
  std::atomic<uint32_t>& count_;
};

// The sidecar, if any, and the file's size in bytes (0 when it cannot be read).
Task<Measured> measure(fs::path path) {
  auto work = blocking([path]() {
    Measured m;
    m.sidecar_stamp = stamp_of(sidecar_path_for(path));
    m.sidecar = read_sidecar(path);
    std::error_code ec;
    uint64_t size = fs::file_size(path, ec);
    m.size = ec ? 0 : size;
    return m;
  });
  co_return co_await std::move(work);
}

// Notes in the journal that `intent` is under way; the note's path, to clear once it is done.
Task<Result<fs::path>> note_intent(IntentJournal journal, Intent intent) {
  auto work = blocking([journal, intent]() { return journal.note(intent, /*durable=*/false); });
  co_return co_await std::move(work);
}

// Undoes a take that failed before its file was moved: the thumbnail belongs to no asset.
Task<void> undo_take(fs::path thumb, IntentJournal journal, fs::path note) {
  auto work = blocking([thumb, journal, note]() {
    ::unlink(thumb.c_str());
    journal.clear(note);
    return 0;
  });
  co_await std::move(work);
}

// Runs the media job (dimensions, thumbnail, colours) on the media runner. When the step never
// finishes, whatever thumbnail it began belongs to no asset and is removed.
Task<Result<MediaOutcome>> run_media_step(MediaJob job, fs::path thumb) {
  std::shared_ptr<MediaRunner> runner = default_media_runner();
  auto media_step = blocking([runner, job]() { return runner->run(job); });
  Result<MediaOutcome> media = co_await std::move(media_step);
  if (!media) {
    auto tidy = blocking([thumb]() {
      ::unlink(thumb.c_str());
      return 0;
    });
    co_await std::move(tidy);
  }
  co_return media;
}

// Moves the file from the inbox to its place in the assets folder.
Task<Status> move_into_assets(fs::path path, fs::path dest) {
  auto move = blocking([path, dest]() -> Status {
    if (::rename(path.c_str(), dest.c_str()) != 0) return fail_os(errno);
    return {};
  });
  co_return co_await std::move(move);
}

// The catalog record of a file taken in: the sidecar's values where it has them, else what the
// file and the media step gave.
Asset make_asset(const std::string& id, const std::string& name, const std::string& ext,
                 AssetType type, const std::string& stored_name, const Measured& measured,
                 const MediaOutcome& media) {
  const std::optional<SidecarMetadata>& sidecar = measured.sidecar;
  Asset asset;
  asset.id = id;
  if (sidecar) {
    asset.source_url = sidecar->source_url;
    asset.source_domain = sidecar->source_domain;
    asset.page_title = sidecar->page_title;
    asset.page_url = sidecar->page_url;
  } else {
    asset.page_title = name;
  }
  std::optional<AssetType> sidecar_type;
  if (sidecar && sidecar->type) sidecar_type = asset_type_from_name(*sidecar->type);
  asset.type = sidecar_type.value_or(type);
  asset.mime_type = sidecar && sidecar->mime_type ? *sidecar->mime_type : mime_for_extension(ext);
  asset.file_name = stored_name;
  asset.original_name = sidecar && sidecar->original_name ? *sidecar->original_name : name;
  asset.file_size = sidecar && sidecar->file_size ? *sidecar->file_size : measured.size;
  asset.width = media.width;
  asset.height = media.height;
  asset.saved_at = now_rfc3339();
  if (sidecar && sidecar->meta_description) asset.description = sidecar->meta_description;
  asset.color_palette = media.palette;
  asset.ai_enriched = false;
  return asset;
}

// Adds the asset to the catalog. A file in the assets folder without a catalog entry is lost to
// the library: when the add fails, the file goes back to the inbox (`path`) beside its sidecar,
// to be taken in again, and the thumbnail, which belongs to no asset, is removed. Should the file
// not go back, the note stays for recovery at the next start.
Task<Status> record_or_put_back(std::shared_ptr<AppState> state, Asset asset, fs::path path,
                                fs::path dest, fs::path thumb, IntentJournal journal, fs::path note,
                                std::function<void()> queued) {
  const std::string id = asset.id;
  auto read_catalog = state->catalog.read();
  auto catalog = co_await std::move(read_catalog);
  std::shared_ptr<CatalogStore> store = *catalog;
  auto add = store->add_asset(std::move(asset), std::move(queued));
  Status added = co_await std::move(add);
  if (added) co_return added;
  auto put_back = blocking([path, dest, thumb, journal, note, id]() {
    const std::string name = path.filename().string();
    Result<fs::path> back = put_back_into_inbox(dest, path.parent_path(), name, id);
    if (!back) {
      logger().error("Could not put {} back into the inbox: {}", name, back.error().message);
      return 0;
    }
    if (*back != path)
      logger().warn("Put {} back into the inbox as {}: a new file has taken its name", name,
                    back->filename().string());
    ::unlink(thumb.c_str());
    journal.clear(note);
    return 0;
  });
  co_await std::move(put_back);
  co_return added;
}

// The four model-server settings, copied under the configuration's read lock.
Task<ModelSettings> read_models(std::shared_ptr<AppState> state) {
  auto read_config = state->config.read();
  auto config = co_await std::move(read_config);
  ModelSettings models;
  models.ollama_url = config->ollama_url;
  models.text_model = config->ollama_text_model;
  models.vision_model = config->ollama_vision_model;
  models.embedding_model = config->ollama_embedding_model;
  co_return models;
}

Task<Status> do_process(fs::path path, std::string name, std::string ext, AssetType type,
                        std::string root, std::shared_ptr<AppState> state,
                        std::function<void()> queued) {
  const std::string id = uuid_v4();
  const std::string stored_name = id + "." + ext;
  const LibraryLayout layout{fs::path(root)};
  const fs::path thumb = layout.thumbnail(id);
  const fs::path dest = layout.asset_file(stored_name);
  const IntentJournal journal(layout.journal());

  auto measure_op = measure(path);
  Measured measured = co_await std::move(measure_op);
  const std::optional<SidecarMetadata>& sidecar = measured.sidecar;
  const bool website = sidecar && sidecar->type && *sidecar->type == "website";

  // From here to the clearing of the note, a crash is finished or undone at the next start.
  auto note_op = note_intent(journal, Intent{Intent::Kind::Take, id, stored_name, name});
  Result<fs::path> note = co_await std::move(note_op);
  if (!note) co_return std::unexpected(note.error());

  MediaJob job{type, website, path, layout.thumbnails(), id};
  auto media_op = run_media_step(job, thumb);
  Result<MediaOutcome> media = co_await std::move(media_op);
  if (!media) {
    auto undo_op = undo_take(thumb, journal, *note);
    co_await std::move(undo_op);
    co_return std::unexpected(media.error());
  }
  if (type == AssetType::Video && !media->thumbnail_written)
    logger().warn("Could not generate video thumbnail (ffmpeg may not be installed)");
  if (type == AssetType::Pdf && !media->thumbnail_written)
    logger().warn("Could not generate PDF thumbnail for {}", path.string());

  auto move_op = move_into_assets(path, dest);
  Status moved = co_await std::move(move_op);
  if (!moved) {
    auto undo_op = undo_take(thumb, journal, *note);
    co_await std::move(undo_op);
    co_return std::unexpected(moved.error());
  }

  Asset asset = make_asset(id, name, ext, type, stored_name, measured, *media);
  std::string embedding_text = asset.type == AssetType::Pdf
                                   ? pdf_embedding_text(asset, media->pdf_text)
                                   : asset_to_embedding_text(asset);
  // The hashes go in before the record, so that a deletion following the record's write always
  // finds (and removes) them.
  if (state->hashes && media->content_hash)
    state->hashes->put(id, AssetHashes{*media->content_hash, media->perceptual_hash});
  auto record_op =
      record_or_put_back(state, asset, path, dest, thumb, journal, *note, std::move(queued));
  Status recorded = co_await std::move(record_op);
  if (!recorded) {
    if (state->hashes) state->hashes->remove(id);
    co_return std::unexpected(recorded.error());
  }

  // Only once the asset is recorded does its sidecar go: a failure up to here leaves the pair
  // in the inbox as it came. A sidecar written anew since it was read belongs to a new file of
  // that name and stays. A sidecar that cannot be deleted stays in the inbox, where it is never
  // taken for an asset.
  auto finish = blocking(
      [side = sidecar_path_for(path), read = measured.sidecar_stamp, journal, note = *note]() {
        if (read.exists() && stamp_of(side) == read) ::unlink(side.c_str());
        journal.clear(note);
        return 0;
      });
  co_await std::move(finish);

  auto models_op = read_models(state);
  ModelSettings models = co_await std::move(models_op);
  HandOff decision = decide_hand_off(asset.type, models, dest, thumb);
  start_hand_off(decision, asset, std::move(embedding_text), models, std::move(media->pdf_text),
                 state);
  co_return Status{};
}

}  // namespace

Task<Intake> take_in(fs::path path, std::string root, std::shared_ptr<AppState> state,
                     std::function<void()> queued) {
  const std::string name = path.filename().string();
  auto look = blocking([path]() { return screen_inbox_entry(path); });
  Screening screened = co_await std::move(look);
  if (screened.verdict != Screening::Verdict::Takeable)
    co_return Intake{IntakeOutcome::PassedOver, std::move(screened.reason)};
  std::string ext = extension_key(path);
  const AssetType type = ext_to_type().at(ext);

  std::optional<std::string> error;
  {
    CountGuard counted(state->processing_count);
    try {
      auto run = do_process(path, name, ext, type, root, state, std::move(queued));
      Status done = co_await std::move(run);
      if (!done) error = done.error().message;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!error) co_return Intake{IntakeOutcome::Taken, ""};
  logger().error("Failed to process {}: {}", name, *error);
  co_return Intake{IntakeOutcome::Failed, std::move(*error)};
}

Task<IntakeOutcome> process_file(fs::path path, std::string root, std::shared_ptr<AppState> state) {
  auto op = take_in(std::move(path), std::move(root), std::move(state));
  Intake intake = co_await std::move(op);
  co_return intake.outcome;
}

}  // namespace tavrin
