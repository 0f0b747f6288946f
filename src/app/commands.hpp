// The desktop commands that pages invoke (get_config, update_config, set_root_path,
// test_ollama_connection, get_status, get_catalog_stats, rebuild_embeddings, get_config_problem,
// get_description_stats, describe_rest)
// and their dispatcher.
// The same code serves every shell backend: the shell hands over a command name and a JSON
// argument object; the dispatcher binds the arguments, runs the command as its own task on the
// runtime and answers a JSON result or an error string.
//
// Command bodies log nothing; failures go back to the page as the error text. Events
// (config-changed) go to every page through AppState::emit.
//
// Thread-safety: every command may run concurrently with the others from any task; they
// synchronise through AppState's locks, taken in the order config, catalog, watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "state/state.hpp"

namespace tavrin {

using CommandResult = Result<json::value>;

// The configuration object, all eight members (token included), keys in ascending order.
Task<CommandResult> get_config(std::shared_ptr<AppState> state);
// The configuration file that could not be used, for the settings window: null when it was fine,
// else {"file", "reason", "setAside"} (setAside null while the file is still in place).
CommandResult get_config_problem();
// Merges the members of `partial` (when it is an object) into the record, except `token`; the
// merged object must pass the configuration reader's rules or nothing changes. Writes the file,
// creates the library sub-folders, starts the model-change task when the embedding model became
// a different non-empty name, and emits config-changed. null on success.
Task<CommandResult> update_config(std::shared_ptr<AppState> state, json::value partial);
// Moves the library root: stores and writes it, creates its sub-folders, re-points the catalog
// store and restarts the inbox watcher there. Steps done before a failure stay done.
Task<CommandResult> set_root_path(std::shared_ptr<AppState> state, std::string path);
// The model names the configured server lists, or its error text.
Task<CommandResult> test_ollama_connection(std::shared_ptr<AppState> state);
CommandResult get_status(const AppState& state);
// {"images", "pdfs", "total", "vectors", "videos"} counted over the catalog.
Task<CommandResult> get_catalog_stats(std::shared_ptr<AppState> state);
// Starts a rebuild of every vector in the background; "No embedding model configured" when none.
Task<CommandResult> rebuild_embeddings(std::shared_ptr<AppState> state);

// {"describable", "described", "running"}: the assets that can be described (pictures, drawings,
// PDFs), how many have an AI description, and whether a run over the library is going on.
Task<CommandResult> get_description_stats(std::shared_ptr<AppState> state);
// Starts describing, in the background, the describable assets not described yet (as POST
// /api/enrich with scope "undescribed" does); {"total": n}. Refused with "No text or vision
// model configured" or "The library is being described already". Progress and outcome go out as
// the describe-progress and describe-complete events.
Task<CommandResult> describe_rest(std::shared_ptr<AppState> state);

// True for the names above.
bool is_command(std::string_view name);
// Binds `args` (an object; anything else counts as empty) and runs the named command. A missing
// argument, a non-string `path` and an unknown name are refused before any command runs.
Task<CommandResult> dispatch_command(std::shared_ptr<AppState> state, std::string name,
                                     json::value args);

// A shell command handler running each invocation as its own task. `state` yields the shared
// state once start-up has registered it (null before, which is refused). `reply` is called once,
// from a runtime thread.
CommandHandler make_command_handler(std::function<std::shared_ptr<AppState>()> state);

}  // namespace tavrin
