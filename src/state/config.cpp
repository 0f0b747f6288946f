#include "state/config.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "library/layout.hpp"

namespace tavrin {

namespace {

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

Status create_config_dir() {
  // The folder holds the token: owner only.
  return create_dirs(config_dir(), fs::perms::owner_all);
}

}  // namespace

fs::path home_dir() {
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
  TRY(uint64_t p, json::get_uint(*port, "port", 65535));
  c.port = static_cast<uint16_t>(p);
  auto opt_string = [&](std::string_view key, std::string& out, std::string fallback) -> Status {
    const json::value* v = json::find(o, key);
    if (!v) {
      out = std::move(fallback);
      return {};
    }
    TRY(out, json::get_string(*v, key));
    return {};
  };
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

Status write_config_sync(const TavrinConfig& config) {
  TRY_VOID(create_config_dir());
  fs::path file = config_dir() / "config.json";
  TRY_VOID(write_file(file, serialize_config(config), 0600));
  // An existing file keeps its old bits through O_CREAT; tighten them.
  ::chmod(file.c_str(), 0600);
  return {};
}

TavrinConfig read_config_sync() {
  fs::path file = config_dir() / "config.json";
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) {
    TavrinConfig c = TavrinConfig::defaults();
    (void)write_config_sync(c);
    return c;
  }
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_object()) return TavrinConfig::defaults();
  auto config = config_from_object(parsed->get_object());
  if (!config) return TavrinConfig::defaults();
  if (config->token.empty()) {
    config->token = generate_token();
    (void)write_config_sync(*config);
  }
  return std::move(*config);
}

Task<Status> write_config(TavrinConfig config) {
  auto work = [c = std::move(config)] { return write_config_sync(c); };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

void ensure_directories_sync(const fs::path& root) {
  for (const fs::path& dir : LibraryLayout(root).folders()) (void)create_dirs(dir);
}

Task<Status> ensure_directories(fs::path root) {
  auto work = [root = std::move(root)]() -> Status {
    for (const fs::path& dir : LibraryLayout(root).folders()) TRY_VOID(create_dirs(dir));
    return {};
  };
  auto op = blocking(std::move(work));
  co_return co_await std::move(op);
}

}  // namespace tavrin
