// The catalog file as the generic pretty JSON writer makes it, member by member: the reference the
// fast catalog serialiser must match byte for byte (tests) and the speed it is measured against
// (benchmarks). Header-only; no state.
#pragma once

#include <string>

#include "base/json.hpp"
#include "library/asset.hpp"

namespace tavrin {

inline std::string writer_text(const Catalog& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.uint(c.version);
  w.key("assets");
  w.begin_array();
  for (const auto& a : c.assets) write_asset(w, a);
  w.end_array();
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace tavrin
