// SidecarMetadata: the optional description of an inbox file, kept beside it as the file's name
// followed by ".meta.json" (photo.png → photo.png.meta.json). The save endpoint writes one for
// every item that came with page metadata.
//
// Reading is strict and all-or-nothing: a member of the wrong JSON type, a null in one of the
// four page members, a key given twice (at any depth) or anything that is not one JSON object
// makes the whole sidecar unreadable, and the file is then processed as if it had none. Keys not
// listed here are ignored.
//
// Thread-safety: plain values; functions are reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

struct SidecarMetadata {
  std::string source_url;     // "sourceUrl": string, "" when absent
  std::string source_domain;  // "sourceDomain": string, "" when absent
  std::string page_title;     // "pageTitle": string, "" when absent
  std::string page_url;       // "pageUrl": string, "" when absent
  // The rest accept null, which means the same as absent.
  std::optional<std::string> type;              // "type"
  std::optional<std::string> mime_type;         // "mimeType" (an empty string counts as given)
  std::optional<std::string> original_name;     // "originalName"
  std::optional<uint64_t> file_size;            // "fileSize": unsigned 64-bit integer
  std::optional<std::string> meta_description;  // "metaDescription"

  bool operator==(const SidecarMetadata&) const = default;
};

// Parses the text of a sidecar. The error says why it was refused (for tests and diagnostics;
// the processor drops it silently).
Result<SidecarMetadata> parse_sidecar(std::string_view text);

// The sidecar path of an inbox file: the same folder, the file's name followed by ".meta.json".
fs::path sidecar_path_for(const fs::path& file);

// Blocking. Reads and parses the sidecar of `file`; nullopt when it is missing, unreadable, not
// UTF-8 or invalid.
std::optional<SidecarMetadata> read_sidecar(const fs::path& file);

}  // namespace tavrin
