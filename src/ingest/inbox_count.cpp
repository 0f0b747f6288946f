#include "ingest/inbox_count.hpp"

#include "ingest/file_types.hpp"

namespace tavrin {

uint32_t count_inbox_files(const fs::path& inbox) {
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return 0;
  const auto types = ext_to_type();
  uint32_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(".") || name.ends_with(".meta.json") || name.ends_with(".tmp")) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (types.contains(extension_key(it->path()))) ++n;
  }
  return n;
}

}  // namespace tavrin
