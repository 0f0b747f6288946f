// Inbox screening: what the inbox's entries are to the processor, judged from the entry alone
// (its name, kind and size; the content is opened only to see that it can be read, never
// inspected). Hidden names (the save endpoint's uploads in progress among them), temporary files
// (".tmp": a write in progress) and sidecars (they travel with their file) are left aside; a file
// that is
// not taken in as it stands gets a short sentence saying why ("Not a type Tavrin takes in (.xyz)");
// any other file can be taken in.
//
// Thread-safety: stateless; blocking (an lstat, and an open of a file that could be taken).
#pragma once

#include <cstdint>
#include <string>

#include "base/fs.hpp"

namespace tavrin {

struct Screening {
  enum class Verdict : uint8_t {
    Aside,     // not the user's file to take: hidden, a sidecar, a folder, gone
    Refused,   // will not be taken in as it stands; `reason` says why
    Takeable,  // the processor may take it in
  };
  Verdict verdict = Verdict::Aside;
  std::string reason;
  uint64_t size = 0;  // as lstat saw it (a link's own size)
};

// The name alone decides that an entry is set aside (hidden, a sidecar, a temporary file).
bool set_aside_by_name(const std::string& name);

Screening screen_inbox_entry(const fs::path& path);

}  // namespace tavrin
