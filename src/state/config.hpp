// TavrinConfig and its file, ~/.tavrin/config.json: reading once at start-up (defaults, repair,
// first-run creation), writing back, token generation and the library sub-folders.
//
// The configuration folder is created with mode 0700 and the file written with mode 0600: the
// file holds the API token.
//
// Thread-safety: functions are reentrant. The record itself lives in the application state
// behind its reader-writer lock; write_config() is called only under that lock held for writing.
#pragma once

#include <cstdint>
#include <string>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tavrin {

struct TavrinConfig {
  std::string root_path;
  uint16_t port = 3210;
  std::string token;
  std::string ollama_url;
  std::string ollama_text_model;
  std::string ollama_vision_model;
  std::string ollama_embedding_model;
  bool autostart = true;

  bool operator==(const TavrinConfig&) const = default;

  static TavrinConfig defaults();  // with a fresh token
};

fs::path home_dir();           // $HOME, else the account database, else "/tmp"
fs::path config_dir();         // <home>/.tavrin
std::string generate_token();  // 64 lower-case hex digits: two v4 UUIDs without hyphens
std::string default_ollama_url();

// The object of the eight members in file order.
json::value config_to_value(const TavrinConfig& c);
// The member rules of the file: rootPath and port required, others defaulted, unknown members
// ignored, wrong types and out-of-range ports rejected with a message naming the member.
Result<TavrinConfig> config_from_object(const json::object& o);
// The file form: pretty, members in order, one trailing line feed.
std::string serialize_config(const TavrinConfig& c);

// Blocking; never fails (every problem ends in a usable record). See the start-up rules.
TavrinConfig read_config_sync();
// Writes the file in place (no temporary file). Runs on the blocking pool.
Task<Status> write_config(TavrinConfig config);
Status write_config_sync(const TavrinConfig& config);

// Creates root/inbox, root/assets, root/thumbnails (with parents); failures ignored.
void ensure_directories_sync(const fs::path& root);
// The same, stopping at and returning the first failure.
Task<Status> ensure_directories(fs::path root);

}  // namespace tavrin
