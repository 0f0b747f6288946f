// What went wrong with the configuration file, for the settings window to show.
//
// A configuration file that exists but cannot be used (unreadable, not UTF-8, not JSON, a member
// of the wrong type or out of range, a required member missing) is never written over: the
// program runs on the defaults, logs the file and the reason at error level, and leaves the file
// as it is until a write would replace it; that write first renames it to
// config.corrupt-<UTC time>.json beside it, so the user's token and library folder stay on disk.
// read_config_sync() and write_config() (state/config.hpp) record what they met here.
//
// Thread-safety: the record is the process's, behind a mutex; call from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace tavrin {

struct ConfigProblem {
  fs::path file;       // the configuration file
  std::string reason;  // why it could not be used
  fs::path set_aside;  // where it was moved before a write; empty while it is still in place

  bool operator==(const ConfigProblem&) const = default;
  // {"file": …, "reason": …, "setAside": … or null}, keys in ascending order.
  json::value to_value() const;
};

// The last problem met with the current configuration file (config_dir()/config.json) by this
// process; nullopt when it was fine, or when the problem was with a file of another home folder.
std::optional<ConfigProblem> config_problem();

}  // namespace tavrin
