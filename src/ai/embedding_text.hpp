// The text that stands for an asset when it is embedded: page title, description, tags joined by
// ", ", category, source domain and the type name, each only when present and not empty, joined
// by " | " and used exactly as stored.
//
// Thread-safety: reentrant.
#pragma once

#include <string>

#include "library/asset.hpp"

namespace tavrin {

std::string asset_to_embedding_text(const Asset& asset);

}  // namespace tavrin
