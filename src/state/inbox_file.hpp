// InboxFile: one file that sits in the library's inbox, as GET /api/inbox lists it: its name, its
// size, whether it is waiting to be taken in or refused as it stands, and why, in a short human
// sentence.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tavrin {

struct InboxFile {
  enum class State : uint8_t {
    Waiting,  // being settled, queued or taken in, or waiting to be tried again
    Refused,  // will not be taken in as it stands (its type, empty, a link, unreadable, its name)
  };
  std::string name;  // UTF-8 (a name that is not is shown with replacement characters)
  uint64_t size = 0;
  State state = State::Waiting;
  std::string reason;

  bool operator==(const InboxFile&) const = default;
  // {"name": …, "reason": …, "size": …, "state": "waiting" | "refused"}
  json::value to_value() const;
};

// {"files": [ … ]} in the order given.
json::value inbox_files_to_value(const std::vector<InboxFile>& files);

}  // namespace tavrin
