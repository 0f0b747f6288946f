/*
 * Runs the enrichment again for assets already in the catalog. A request for one asset and a run
 * over the library both copy the settings, take a view of the catalog and pass copies of records
 * to describe_record, which checks each record, gathers what the model needs and calls
 * enrich_and_embed. Neither the configuration nor the catalog lock taken for this is held while a
 * model works. The describing flag admits one library run at a time: start_describing sets it, and
 * the background task clears it when it ends.
 */
#include "ai/describe_again.hpp"

#include <vector>

#include "ai/document_text.hpp"
#include "ai/enrichment.hpp"
#include "base/log.hpp"
#include "base/plain_name.hpp"
#include "library/catalog_store.hpp"
#include "library/layout.hpp"

namespace tavrin {

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::processor");
  return l;
}

// A copy of the configuration, so one run uses the same folder and models to its end even if the
// user changes them meanwhile.
struct Settings {
  std::string root;
  ModelSettings models;
};

Task<Settings> read_settings(const std::shared_ptr<AppState>& state) {
  auto lock = state->config.read();
  auto config = co_await std::move(lock);
  Settings s;
  s.root = config->root_path;
  s.models.ollama_url = config->ollama_url;
  s.models.text_model = config->ollama_text_model;
  s.models.vision_model = config->ollama_vision_model;
  s.models.embedding_model = config->ollama_embedding_model;
  co_return s;
}

// The shared pointer keeps the view alive after the catalog lock is given up on return.
Task<std::shared_ptr<const CatalogView>> current_view(const std::shared_ptr<AppState>& state) {
  auto lock = state->catalog.read();
  auto catalog = co_await std::move(lock);
  auto op = (*catalog)->view();
  std::shared_ptr<const CatalogView> view = co_await std::move(op);
  co_return view;
}

// Every type but Pdf is taken to need the vision model, so callers ask describable first; a video
// would otherwise pass here.
bool model_configured(AssetType type, const ModelSettings& models) {
  if (type == AssetType::Pdf) return !models.text_model.empty();
  return !models.vision_model.empty();
}

// Describes one asset found in the catalog (a copy of its record) with the given settings.
Task<std::expected<Asset, DescribeFailure>> describe_record(std::shared_ptr<AppState> state,
                                                            Asset record, Settings settings) {
  using Why = DescribeFailure::Why;
  if (!describable(record.type))
    co_return std::unexpected(
        DescribeFailure{Why::NotDescribable, "Videos and web pages are not described"});
  if (!model_configured(record.type, settings.models))
    co_return std::unexpected(DescribeFailure{
        Why::NotDescribable,
        record.type == AssetType::Pdf ? "No text model configured" : "No vision model configured"});
  // Names come from the catalog file: one that is not a plain name would reach outside the
  // library's folders.
  if (!is_plain_file_name(record.file_name) || !is_plain_file_name(record.id))
    co_return std::unexpected(
        DescribeFailure{Why::Failed, "The asset's file name does not name a file of the library"});
  const LibraryLayout layout{fs::path(settings.root)};
  EnrichmentSubject subject;
  subject.type = record.type;
  if (record.type == AssetType::Image) {
    subject.picture = layout.asset_file(record.file_name);
  } else if (record.type == AssetType::Vector) {
    // A drawing is shown to the model through its thumbnail, which is named after the id; that is
    // why the id is checked above as well as the file name.
    subject.picture = layout.thumbnail(record.id);
  } else {
    subject.document_name = record.original_name;
    // The words are read from the stored file again. When there are none, the document stays empty
    // and the PDF is described by its name.
    auto read = read_stored_pdf_text(layout.asset_file(record.file_name));
    subject.document = co_await std::move(read);
  }
  auto op = enrich_and_embed(record.id, std::move(subject), std::move(settings.models), state);
  Result<Asset> described = co_await std::move(op);
  if (described) co_return std::move(*described);
  // NotFound becomes the same reason describe_again gives for an id that is not in the view; every
  // other kind is Failed with its own message.
  if (described.error().kind == ErrorKind::NotFound)
    co_return std::unexpected(DescribeFailure{Why::UnknownAsset, described.error().message});
  co_return std::unexpected(DescribeFailure{Why::Failed, described.error().message});
}

// Resets the state's run flag when the run ends, however it ends.
class RunFlag {
 public:
  explicit RunFlag(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  // Only clears the flag; start_describing has set it before this object exists. Copying is
  // forbidden because the end of a copy would clear the flag while the run still goes on.
  ~RunFlag() { state_->describing.store(false); }
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

 private:
  std::shared_ptr<AppState> state_;
};

// Members in ascending key order, `current` first when there is one.
json::object counts(std::optional<size_t> current, size_t done, size_t failed, size_t total) {
  // counts(3, 2, 1, 10) gives {"current":3,"done":2,"failed":1,"total":10}; without a current
  // value that member is left out.
  json::object o;
  if (current) o["current"] = *current;
  o["done"] = done;
  o["failed"] = failed;
  o["total"] = total;
  return o;
}

Task<void> describe_each(std::shared_ptr<AppState> state, std::vector<Asset> records,
                         Settings settings) {
  // Lives until the coroutine ends, so the flag is still set while describe-complete is emitted: a
  // new run asked for from within that event is refused.
  RunFlag flag(state);
  const size_t total = records.size();
  size_t done = 0, failed = 0;
  for (size_t i = 0; i < total; ++i) {
    // Each record is used once and can be moved out; the settings are copied because the next
    // round needs them. A failed asset is counted and the run goes on.
    auto op = describe_record(state, std::move(records[i]), settings);
    std::expected<Asset, DescribeFailure> described = co_await std::move(op);
    if (described) {
      ++done;
    } else {
      ++failed;  // already logged by the enrichment, or a refusal that needs no line
    }
    state->emit("describe-progress", counts(i + 1, done, failed, total));
  }
  logger().info("Describing again complete: {} described, {} failed", done, failed);
  state->emit("describe-complete", counts(std::nullopt, done, failed, total));
}

}  // namespace

// enrich_and_embed tests for the same three types itself, so a new describable type must be added
// there too.
bool describable(AssetType type) {
  return type == AssetType::Image || type == AssetType::Vector || type == AssetType::Pdf;
}

std::optional<DescribeScope> describe_scope_from_name(std::string_view name) {
  if (name == "undescribed") return DescribeScope::Undescribed;
  if (name == "all") return DescribeScope::All;
  return std::nullopt;
}

Task<std::expected<Asset, DescribeFailure>> describe_again(std::shared_ptr<AppState> state,
                                                           std::string asset_id) {
  auto settings_op = read_settings(state);
  Settings settings = co_await std::move(settings_op);
  auto view_op = current_view(state);
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  // Points into the view, which this coroutine holds; describe_record gets a copy of the record.
  const Asset* record = view->find(asset_id);
  if (record == nullptr)
    co_return std::unexpected(
        DescribeFailure{DescribeFailure::Why::UnknownAsset, "Asset not found: " + asset_id});
  // The describing flag is not consulted, so a single request can run beside a library run.
  auto op = describe_record(std::move(state), *record, std::move(settings));
  std::expected<Asset, DescribeFailure> out = co_await std::move(op);
  co_return out;
}

Task<DescriptionCounts> count_descriptions(std::shared_ptr<AppState> state) {
  auto view_op = current_view(state);
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  // Ignores which models are configured, so a run may take fewer assets than these counts suggest:
  // with 10 describable, 4 described and 2 of the other 6 being PDFs, a run without a text model
  // takes 4.
  DescriptionCounts counts;
  for (const auto& entry : view->entries) {
    if (!describable(entry->asset.type)) continue;
    ++counts.describable;
    if (entry->asset.ai_enriched) ++counts.described;
  }
  co_return counts;
}

Task<std::optional<size_t>> start_describing(std::shared_ptr<AppState> state, DescribeScope scope) {
  bool idle = false;
  // Test and set are one atomic step, so of two simultaneous callers only one gets past this line.
  if (!state->describing.compare_exchange_strong(idle, true)) co_return std::nullopt;
  std::vector<Asset> records;
  Settings settings;
  try {
    auto settings_op = read_settings(state);
    settings = co_await std::move(settings_op);
    auto view_op = current_view(state);
    std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
    for (const auto& entry : view->entries) {
      const Asset& a = entry->asset;
      if (!describable(a.type) || !model_configured(a.type, settings.models)) continue;
      if (scope == DescribeScope::Undescribed && a.ai_enriched) continue;
      // Copies, so the background run does not need the view; the list and its total are fixed
      // from here on.
      records.push_back(a);
    }
  } catch (...) {
    // No RunFlag exists yet, so a failure while gathering must clear the flag here, or no later
    // run could start.
    state->describing.store(false);
    throw;
  }
  // Taken before the records are moved into the task.
  const size_t total = records.size();
  logger().info("Describing {} assets again", total);
  // Started even for an empty list: the task sends describe-complete and clears the flag.
  spawn(describe_each(state, std::move(records), std::move(settings)), "describing again");
  co_return total;
}

}  // namespace tavrin
