/*
 * Carries out the commands pages send and answers with JSON or an error. A handler from
 * make_command_handler() checks the name, fetches the shared state and spawns run_invocation(),
 * which awaits dispatch_command() and passes its result to the reply. Commands that only read
 * settings copy what they need and let the lock go; the two that change the configuration hold its
 * write lock across the file write. Re-embedding goes to a spawned task, so a null answer there
 * means started, not finished.
 */
#include "app/commands.hpp"

#include <array>

#include "ai/describe_again.hpp"
#include "ai/ollama_client.hpp"
#include "ai/rebuild.hpp"
#include "ingest/hash_backfill.hpp"
#include "ingest/inbox_watcher.hpp"
#include "library/embedding_store.hpp"
#include "state/config_problem.hpp"

namespace tavrin {

namespace {

// Objects a command assembles itself list their members in ascending key order.
json::value sorted(const json::object& o) {
  std::vector<std::pair<std::string, json::value>> members;
  for (const auto& kv : o) members.emplace_back(std::string(kv.key()), kv.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only the top level is ordered; nested objects keep the order they had.
  json::object out;
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// A new embedding model: vectors of the old one cannot be compared with new ones, so the store
// is cleared (when it held another model's vectors), records the new name, and every asset is
// embedded again.
Task<void> model_change_task(std::shared_ptr<AppState> state, std::string model, std::string url) {
  {
    // The exclusive lock lasts only for this inner block: the rebuild below needs the same lock
    // and would wait forever if it were still held.
    auto op = state->embeddings.write();
    auto store = co_await std::move(op);
    if (*store) {
      std::shared_ptr<EmbeddingStore> s = *store;
      auto check = [s, model] { return s->check_model(model); };
      auto check_op = blocking(std::move(check));
      Status checked = co_await std::move(check_op);
      (void)checked;  // a store that cannot be written still holds the new model in memory
    }
  }
  auto rebuild = do_rebuild_embeddings(state, url, model);
  co_await std::move(rebuild);
}

}  // namespace

Task<CommandResult> get_config(std::shared_ptr<AppState> state) {
  auto op = state->config.read();
  auto cfg = co_await std::move(op);
  json::value v = config_to_value(*cfg);
  // The converted value is independent of the record, so sorting needs no lock.
  cfg.unlock();
  co_return sorted(v.as_object());
}

CommandResult get_config_problem() {
  std::optional<ConfigProblem> problem = config_problem();
  if (!problem) return json::value(nullptr);
  return problem->to_value();
}

Task<CommandResult> update_config(std::shared_ptr<AppState> state, json::value partial) {
  auto op = state->config.write();
  auto cfg = co_await std::move(op);
  // Copied now because the record is overwritten below, before the two names are compared.
  const std::string old_model = cfg->ollama_embedding_model;

  // Merging starts from the full record, so members absent from `partial` keep their values. An
  // empty `partial` changes nothing but still rewrites the file and emits the event.
  json::value current = config_to_value(*cfg);
  json::object& merged = current.as_object();
  if (partial.is_object()) {
    for (const auto& kv : partial.as_object()) {
      if (kv.key() == "token") continue;  // the token cannot be changed from a page
      merged[kv.key()] = kv.value();
    }
  }
  // The merged object is parsed into a separate record, so a rejected value leaves the live
  // configuration as it was.
  auto next = config_from_object(merged);
  if (!next) co_return std::unexpected(next.error());
  *cfg = std::move(*next);

  auto write_op = write_config(*cfg);
  Status written = co_await std::move(write_op);
  if (!written) co_return std::unexpected(written.error());

  auto dirs_op = ensure_directories(cfg->root_path);
  Status dirs = co_await std::move(dirs_op);
  (void)dirs;  // a root that cannot be created shows up when files are taken in

  // Both strings are copied under the lock, so the task gets the model and URL of this very save
  // even if another one follows at once.
  const std::string new_model = cfg->ollama_embedding_model;
  const std::string url = cfg->ollama_url;
  cfg.unlock();

  // From "a" to "b" starts the task; from "a" to "a", or from "a" to an empty name, does not.
  if (!new_model.empty() && new_model != old_model)
    spawn(model_change_task(state, new_model, url), "embedding model change");
  state->emit("config-changed", nullptr);
  co_return json::value(nullptr);
}

Task<CommandResult> set_root_path(std::shared_ptr<AppState> state, std::string path) {
  // This lock is held until the command returns, unlike in update_config, so two root changes
  // cannot interleave. The catalog and watcher steps below follow it in the agreed lock order.
  auto op = state->config.write();
  auto cfg = co_await std::move(op);
  cfg->root_path = path;

  auto write_op = write_config(*cfg);
  Status written = co_await std::move(write_op);
  if (!written) co_return std::unexpected(written.error());

  auto dirs_op = ensure_directories(fs::path(path));
  Status dirs = co_await std::move(dirs_op);
  // Here a missing folder ends the command, since the catalog and the watcher are about to be
  // pointed at it.
  if (!dirs) co_return std::unexpected(dirs.error());

  {
    // The block releases the catalog lock before the watcher is replaced. set_root comes before
    // ensure_exists so that the check applies to the new root.
    auto cat_op = state->catalog.write();
    auto catalog = co_await std::move(cat_op);
    (*catalog)->set_root(fs::path(path));
    auto ensure_op = (*catalog)->ensure_exists();
    Status ensured = co_await std::move(ensure_op);
    if (!ensured) co_return std::unexpected(ensured.error());
    if (state->hashes) {
      auto index = state->hashes;
      // The lambda owns copies of the pointer and the path. It is awaited before the backfill
      // restarts, so the backfill finds the index already on the new root.
      auto repoint = blocking([index, path] {
        index->set_root(fs::path(path));
        return 0;
      });
      co_await std::move(repoint);
      restart_library_hash_backfill(index, *catalog, fs::path(path), state->events);
    }
  }

  // On failure the previous watcher keeps watching the previous inbox.
  auto watcher_op = replace_inbox_watcher(state, path);
  Status watching = co_await std::move(watcher_op);
  if (!watching) co_return std::unexpected(watching.error());

  state->emit("config-changed", nullptr);
  co_return json::value(nullptr);
}

Task<CommandResult> test_ollama_connection(std::shared_ptr<AppState> state) {
  auto op = state->config.read();
  auto cfg = co_await std::move(op);
  std::string url = cfg->ollama_url;
  // Released before the network request, so a slow server does not hold up configuration writers.
  cfg.unlock();
  // fetch_models strips the trailing slashes and reports the three error forms.
  auto fetch = fetch_models(std::move(url));
  auto models = co_await std::move(fetch);
  if (!models) co_return std::unexpected(models.error());
  json::array names;
  for (auto& m : *models) names.emplace_back(m);
  co_return json::value(std::move(names));
}

CommandResult get_status(const AppState& state) { return state.status().to_value(); }

Task<CommandResult> get_catalog_stats(std::shared_ptr<AppState> state) {
  auto op = state->catalog.read();
  auto store = co_await std::move(op);
  auto view_op = (*store)->view();
  std::shared_ptr<const CatalogView> view = co_await std::move(view_op);
  // The view is an immutable snapshot kept alive by its shared pointer, so counting runs without
  // blocking catalog writers.
  store.unlock();

  uint64_t images = 0, pdfs = 0, vectors = 0, videos = 0;
  for (const auto& entry : view->entries) {
    const Asset& a = entry->asset;
    switch (a.type) {
      case AssetType::Image:
        ++images;
        break;
      case AssetType::Pdf:
        ++pdfs;
        break;
      case AssetType::Vector:
        ++vectors;
        break;
      case AssetType::Video:
        ++videos;
        break;
      case AssetType::Website:
        break;  // counted in total only
    }
  }
  json::object o;
  o["images"] = images;
  o["pdfs"] = pdfs;
  // Taken from the view rather than summed: three images and one website give images 3 and total
  // 4.
  o["total"] = static_cast<uint64_t>(view->size());
  o["vectors"] = vectors;
  o["videos"] = videos;
  co_return json::value(std::move(o));
}

Task<CommandResult> rebuild_embeddings(std::shared_ptr<AppState> state) {
  auto op = state->config.read();
  auto cfg = co_await std::move(op);
  std::string model = cfg->ollama_embedding_model;
  std::string url = cfg->ollama_url;
  cfg.unlock();
  // Checked before spawning, so the page gets this error directly instead of a task failing in the
  // background.
  if (model.empty()) co_return fail(ErrorKind::Invalid, "No embedding model configured");
  spawn(do_rebuild_embeddings(state, std::move(url), std::move(model)), "embedding rebuild");
  co_return json::value(nullptr);
}

Task<CommandResult> get_description_stats(std::shared_ptr<AppState> state) {
  auto op = count_descriptions(state);
  DescriptionCounts counts = co_await std::move(op);
  json::object o;
  o["describable"] = static_cast<uint64_t>(counts.describable);
  o["described"] = static_cast<uint64_t>(counts.described);
  // Read after the counting has finished, so it may describe a slightly later moment than the two
  // counts.
  o["running"] = state->describing.load();
  co_return json::value(std::move(o));
}

Task<CommandResult> describe_rest(std::shared_ptr<AppState> state) {
  {
    auto op = state->config.read();
    auto cfg = co_await std::move(op);
    // One configured model is enough; only when both are empty is the command refused. The block
    // ends the read lock before describing starts.
    if (cfg->ollama_text_model.empty() && cfg->ollama_vision_model.empty())
      co_return fail(ErrorKind::Invalid, "No text or vision model configured");
  }
  auto start = start_describing(state, DescribeScope::Undescribed);
  std::optional<size_t> total = co_await std::move(start);
  // This tests whether a number came back, not its value: with nothing left to describe, a total
  // of 0 is still a success.
  if (!total) co_return fail(ErrorKind::Invalid, "The library is being described already");
  json::object o;
  o["total"] = static_cast<uint64_t>(*total);
  co_return json::value(std::move(o));
}

namespace {
// Keep this in step with the branches of dispatch_command: a name missing here is refused by the
// handler even if a branch exists. The array size must match too, since a larger one would leave
// empty entries that is_command accepts.
constexpr std::array<std::string_view, 10> kCommands = {"get_config",
                                                        "update_config",
                                                        "set_root_path",
                                                        "test_ollama_connection",
                                                        "get_status",
                                                        "get_catalog_stats",
                                                        "rebuild_embeddings",
                                                        "get_config_problem",
                                                        "get_description_stats",
                                                        "describe_rest"};
}

bool is_command(std::string_view name) {
  for (auto c : kCommands)
    if (c == name) return true;
  return false;
}

Task<CommandResult> dispatch_command(std::shared_ptr<AppState> state, std::string name,
                                     json::value args) {
  // Declared outside the conditional because `a` is a reference and must stay valid across the
  // awaits below.
  json::object empty;
  const json::object& a = args.is_object() ? args.as_object() : empty;
  if (name == "get_config") {
    auto op = get_config(state);
    co_return co_await std::move(op);
  }
  if (name == "update_config") {
    // Only presence is checked: a `partial` that is not an object goes through and merges nothing.
    const json::value* partial = json::find(a, "partial");
    if (!partial)
      co_return fail(ErrorKind::Invalid,
                     "invalid arguments for command update_config: missing `partial`");
    auto op = update_config(state, *partial);
    co_return co_await std::move(op);
  }
  if (name == "set_root_path") {
    const json::value* path = json::find(a, "path");
    if (!path)
      co_return fail(ErrorKind::Invalid,
                     "invalid arguments for command set_root_path: missing `path`");
    if (!path->is_string())
      co_return fail(ErrorKind::Invalid,
                     "invalid arguments for command set_root_path: `path` must be a string");
    auto op = set_root_path(state, std::string(path->as_string()));
    co_return co_await std::move(op);
  }
  if (name == "test_ollama_connection") {
    auto op = test_ollama_connection(state);
    co_return co_await std::move(op);
  }
  if (name == "get_status") co_return get_status(*state);
  if (name == "get_config_problem") co_return get_config_problem();
  if (name == "get_catalog_stats") {
    auto op = get_catalog_stats(state);
    co_return co_await std::move(op);
  }
  if (name == "rebuild_embeddings") {
    auto op = rebuild_embeddings(state);
    co_return co_await std::move(op);
  }
  if (name == "get_description_stats") {
    auto op = get_description_stats(state);
    co_return co_await std::move(op);
  }
  if (name == "describe_rest") {
    auto op = describe_rest(state);
    co_return co_await std::move(op);
  }
  co_return fail(ErrorKind::Invalid, "unknown command " + name);
}

namespace {
// Parameters are taken by value because this coroutine outlives the handler call that spawned it.
// Errors travel inside the result, so success and failure share the single reply.
Task<void> run_invocation(std::shared_ptr<AppState> state, std::string name, json::value args,
                          CommandReply reply) {
  auto op = dispatch_command(std::move(state), std::move(name), std::move(args));
  CommandResult result = co_await std::move(op);
  reply(std::move(result));
}
}  // namespace

CommandHandler make_command_handler(std::function<std::shared_ptr<AppState>()> state_fn) {
  return [state_fn = std::move(state_fn)](std::string name, json::value args, CommandReply reply) {
    // The name is checked before the state, so an unknown command gets this answer even during
    // start-up. Both refusals reply at once, without spawning a task.
    if (!is_command(name)) return reply(fail(ErrorKind::Invalid, "unknown command " + name));
    auto state = state_fn();
    if (!state) return reply(fail(ErrorKind::Unavailable, "the application is still starting"));
    // Built before the spawn call, which moves `name` away.
    std::string task_name = "command " + name;
    spawn(run_invocation(std::move(state), std::move(name), std::move(args), std::move(reply)),
          std::move(task_name));
  };
}

}  // namespace tavrin
