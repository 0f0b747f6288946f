/*
 * Loads, checks and writes the program's configuration without losing a file it cannot use. Both
 * reading and writing first classify what is on disk; the class decides whether defaults are used,
 * whether the file is renamed out of the way and whether a write may go on. Every write through
 * write_config_sync() makes the folder, clears the way and only then replaces the bytes. Problems
 * met on either path go into one mutex-guarded record, which config_problem() reads back. The
 * asynchronous functions run blocking work on the pool.
 */
#include "state/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/set_aside.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "library/layout.hpp"
#include "state/config_problem.hpp"

namespace tavrin {

namespace {

// Whether the folder existed is asked before creating it, because `perms` is applied only to a
// folder made here; an existing one keeps its mode. The default perms::all means no change of mode
// after creation.
Status create_dirs(const fs::path& dir, fs::perms perms = fs::perms::all) {
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  fs::create_directories(dir, ec);
  if (ec)
    return fail(kind_of_os_error(ec.value()),
                fmt::format("{} (os error {})", ec.message(), ec.value()));
  if (!existed && perms != fs::perms::all) fs::permissions(dir, perms, ec);
  return {};
}

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::config");
  return l;
}

Status create_config_dir() {
  // The folder holds the token: owner only.
  return create_dirs(config_dir(), fs::perms::owner_all);
}

fs::path config_file() { return config_dir() / "config.json"; }

// The process's record of the configuration file's problem (state/config_problem.hpp).
struct ProblemRecord {
  std::mutex mu;
  std::optional<ConfigProblem> problem;
};

ProblemRecord& problem_record() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static ProblemRecord record;
  return record;
}

void record_problem(ConfigProblem problem) {
  ProblemRecord& r = problem_record();
  std::lock_guard lk(r.mu);
  r.problem = std::move(problem);
}

// What the configuration file holds: nothing; bytes that cannot be read as text; text that is
// no valid configuration; or a record. `reason` says what is wrong in the two middle cases.
struct FileContent {
  enum class Kind { Missing, Unreadable, Invalid, Usable } kind = Kind::Missing;
  std::string reason;
  TavrinConfig config;  // when Usable

  bool unusable() const { return kind == Kind::Unreadable || kind == Kind::Invalid; }
};

// The checks run from bytes to meaning: readable, UTF-8, JSON, object, members. The first that
// fails fixes the kind, and the kind matters later: at start-up an Unreadable file is replaced at
// once, while an Invalid one stays in place.
FileContent inspect_config_file(const fs::path& file) {
  using Kind = FileContent::Kind;
  auto text = read_file(file);
  if (!text) {
    // Only NotFound counts as Missing. Any other read error must be Unreadable, or a file that
    // exists but cannot be opened would be treated as a first run and written over.
    if (text.error().kind == ErrorKind::NotFound) return {};
    return {Kind::Unreadable, text.error().message, {}};
  }
  if (!is_valid_utf8(*text)) return {Kind::Unreadable, "not valid UTF-8", {}};
  auto parsed = json::parse_strict(*text);
  if (!parsed) return {Kind::Invalid, parsed.error().message, {}};
  if (!parsed->is_object()) return {Kind::Invalid, "not a JSON object", {}};
  auto config = config_from_object(parsed->get_object());
  if (!config) return {Kind::Invalid, config.error().message, {}};
  return {Kind::Usable, {}, std::move(*config)};
}

// Renames the unusable file to config.corrupt-<UTC time>.json (…-2.json and on when taken).
Result<fs::path> set_aside_config(const fs::path& file) {
  // Taken once, so the names tried for one file share a stamp and differ only in their number.
  std::string stamp = utc_stamp_for_file_name(std::chrono::system_clock::now());
  auto name_for = [&](int n) {
    std::string name = n < 2 ? fmt::format("config.corrupt-{}.json", stamp)
                             : fmt::format("config.corrupt-{}-{}.json", stamp, n);
    return file.parent_path() / name;
  };
  return set_aside(file, name_for);
}

// Sets an unusable file aside before a write replaces it. Fails, and the write must not go on,
// when the file cannot be moved.
Result<std::optional<ConfigProblem>> clear_the_way(const fs::path& file) {
  // The file is inspected afresh at each write, since it may have been mended or damaged since
  // start-up. A missing or usable file gives nullopt, which lets the write go on with nothing
  // moved.
  FileContent content = inspect_config_file(file);
  if (!content.unusable()) return std::nullopt;
  auto moved = set_aside_config(file);
  if (!moved) {
    logger().error("Configuration file {} could not be read ({}) and cannot be set aside: {}",
                   file.string(), content.reason, moved.error().message);
    return fail(moved.error().kind,
                fmt::format("configuration file {} could not be read and cannot be set aside: {}",
                            file.string(), moved.error().message));
  }
  logger().error("Configuration file {} could not be read ({}); set it aside as {}", file.string(),
                 content.reason, moved->string());
  // The reason is moved out here, so the log line above has to come first.
  ConfigProblem problem{file, std::move(content.reason), std::move(*moved)};
  record_problem(problem);
  return problem;
}

// The file's bytes, written in place, owner only.
Status write_config_file(const fs::path& file, const TavrinConfig& config) {
  TRY_VOID(write_file(file, serialize_config(config), 0600));
  // An existing file keeps its old bits through O_CREAT; tighten them.
  ::chmod(file.c_str(), 0600);
  return {};
}

}  // namespace

fs::path home_dir() {
  // An empty HOME is treated like an unset one; otherwise the paths built from it would be
  // relative to the working directory.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return fs::path("/tmp");
}

fs::path config_dir() { return home_dir() / ".tavrin"; }

std::string generate_token() { return uuid_v4_simple() + uuid_v4_simple(); }

std::string default_ollama_url() { return "http://localhost:11434"; }

TavrinConfig TavrinConfig::defaults() {
  TavrinConfig c;
  c.root_path = (home_dir() / "Tavrin").string();
  c.port = 3210;
  c.token = generate_token();
  c.ollama_url = default_ollama_url();
  c.autostart = true;
  return c;
}

json::value config_to_value(const TavrinConfig& c) {
  json::object o;
  o["rootPath"] = c.root_path;
  o["port"] = c.port;
  o["token"] = c.token;
  o["ollamaUrl"] = c.ollama_url;
  o["ollamaTextModel"] = c.ollama_text_model;
  o["ollamaVisionModel"] = c.ollama_vision_model;
  o["ollamaEmbeddingModel"] = c.ollama_embedding_model;
  o["autostart"] = c.autostart;
  return o;
}

Result<TavrinConfig> config_from_object(const json::object& o) {
  TavrinConfig c;
  const json::value* root = json::find(o, "rootPath");
  if (!root) return fail(ErrorKind::Invalid, "missing field `rootPath`");
  TRY(c.root_path, json::get_string(*root, "rootPath"));
  const json::value* port = json::find(o, "port");
  if (!port) return fail(ErrorKind::Invalid, "missing field `port`");
  // The upper bound makes the narrowing cast below lossless: 65535 passes, while 65536 is an error
  // and does not wrap to 0.
  TRY(uint64_t p, json::get_uint(*port, "port", 65535));
  c.port = static_cast<uint16_t>(p);
  // The fallback applies only when the key is absent. A member that is present but not a string
  // makes get_string() fail, and that error ends the whole conversion.
  auto opt_string = [&](std::string_view key, std::string& out, std::string fallback) -> Status {
    const json::value* v = json::find(o, key);
    if (!v) {
      out = std::move(fallback);
      return {};
    }
    TRY(out, json::get_string(*v, key));
    return {};
  };
  // Looked up separately because an absent token and an empty one both leave c.token empty. The
  // absent one is generated here; the empty one is kept as it stands, and read_config_sync()
  // replaces it.
  const bool has_token = json::find(o, "token") != nullptr;
  TRY_VOID(opt_string("token", c.token, ""));
  if (!has_token) c.token = generate_token();
  TRY_VOID(opt_string("ollamaUrl", c.ollama_url, default_ollama_url()));
  TRY_VOID(opt_string("ollamaTextModel", c.ollama_text_model, ""));
  TRY_VOID(opt_string("ollamaVisionModel", c.ollama_vision_model, ""));
  TRY_VOID(opt_string("ollamaEmbeddingModel", c.ollama_embedding_model, ""));
  if (const json::value* a = json::find(o, "autostart")) {
    TRY(c.autostart, json::get_bool(*a, "autostart"));
  } else {
    c.autostart = true;
  }
  return c;
}

std::string serialize_config(const TavrinConfig& c) {
  std::string out;
  json::Writer w(out);
  w.value(config_to_value(c));
  out.push_back('\n');
  return out;
}

json::value ConfigProblem::to_value() const {
  json::object o;
  o["file"] = file.string();
  o["reason"] = reason;
  // An empty path means the file has not been moved, which the page sees as null.
  if (set_aside.empty())
    o["setAside"] = nullptr;
  else
    o["setAside"] = set_aside.string();
  return o;
}

std::optional<ConfigProblem> config_problem() {
  ProblemRecord& r = problem_record();
  std::lock_guard lk(r.mu);
  // The path is computed again on each call, so a problem recorded under one HOME is not reported
  // after HOME changes. The record is copied out while the lock is held.
  if (r.problem && r.problem->file == config_file()) return r.problem;
  return std::nullopt;
}

Status write_config_sync(const TavrinConfig& config) {
  TRY_VOID(create_config_dir());
  fs::path file = config_file();
  // A failure here returns before the write, so a file that could not be moved keeps its contents.
  TRY(std::optional<ConfigProblem> moved, clear_the_way(file));
  (void)moved;  // recorded for the settings window
  return write_config_file(file, config);
}

// A usable file wins; a missing one is created from the defaults; an unreadable one is set aside
// and replaced; an invalid one is left alone. Write failures are dropped on purpose, because the
// caller gets a working record either way.
TavrinConfig read_config_sync() {
  using Kind = FileContent::Kind;
  fs::path file = config_file();
  FileContent content = inspect_config_file(file);
  if (content.kind == Kind::Usable) {
    TavrinConfig config = std::move(content.config);
    if (config.token.empty()) {
      config.token = generate_token();
      (void)write_config_sync(config);  // unwritten, the new token holds for this run only
    }
    return config;
  }
  // Built once, so the token written to disk is the same one this run uses; a second call would
  // generate another.
  TavrinConfig defaults = TavrinConfig::defaults();
  if (content.kind == Kind::Missing) {
    (void)write_config_sync(defaults);  // first run; the defaults hold even unwritten
    return defaults;
  }
  if (content.kind == Kind::Unreadable) {
    // Bytes that are not text are replaced by the defaults at once, once they are safe aside.
    (void)create_config_dir();
    // The outer test asks whether clearing succeeded, the inner whether a file was really moved.
    // Only when both hold are the defaults written; otherwise control falls through, the problem
    // is recorded and nothing is overwritten.
    auto moved = clear_the_way(file);
    if (moved && *moved) {
      (void)write_config_file(file, defaults);
      return defaults;
    }
  } else {
    // Text is left in place for the user to mend until a setting is changed.
    logger().error(
        "Configuration file {} could not be read ({}); running on the default "
        "configuration until it is mended, or set aside when a setting is changed",
        file.string(), content.reason);
  }
  // The empty last member says the file is still in place. A later write that sets the file aside
  // replaces this record with one naming the new path.
  record_problem(ConfigProblem{file, std::move(content.reason), {}});
  return defaults;
}

Task<Status> write_config(TavrinConfig config) {
  // The closure owns the configuration, so the pool thread does not depend on the caller's copy.
  auto work = [c = std::move(config)] { return write_config_sync(c); };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

void ensure_directories_sync(const fs::path& root) {
  for (const fs::path& dir : LibraryLayout(root).folders()) (void)create_dirs(dir);
}

Task<Status> ensure_directories(fs::path root) {
  auto work = [root = std::move(root)]() -> Status {
    // The macro returns from the lambda at the first failure, so the folders after it are not
    // tried.
    for (const fs::path& dir : LibraryLayout(root).folders()) TRY_VOID(create_dirs(dir));
    return {};
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

}  // namespace tavrin
