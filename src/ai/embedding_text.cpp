/*
 * Adds an asset's fields through one helper that skips empty parts and writes the separator only
 * before a part that follows another, so none is left dangling.
 */
#include "ai/embedding_text.hpp"

namespace tavrin {

std::string asset_to_embedding_text(const Asset& a) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += " | ";
    out += part;
  };
  add(a.page_title);
  if (a.description) add(*a.description);
  if (!a.tags.empty()) {
    // Joined first, so all tags form one part.
    std::string joined;
    for (size_t i = 0; i < a.tags.size(); ++i) {
      if (i) joined += ", ";
      joined += a.tags[i];
    }
    add(joined);
  }
  if (a.category) add(*a.category);
  add(a.source_domain);
  add(asset_type_name(a.type));
  return out;
}

}  // namespace tavrin
