// Files compiled into the program: the settings page (under "settings/"), the page bridge
// ("bridge.js") and the tray icon ("tray-icon.png").
//
// Thread-safety: immutable data; every function may be called from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tavrin {

struct EmbeddedFile {
  std::string_view name;  // e.g. "settings/index.html"
  std::string_view mime_type;
  std::string_view bytes;
};

std::span<const EmbeddedFile> embedded_files();

// The file called `name`, if the program carries one.
inline std::optional<EmbeddedFile> find_embedded(std::string_view name) {
  for (const auto& f : embedded_files())
    if (f.name == name) return f;
  return std::nullopt;
}

}  // namespace tavrin
