// One Runtime for every test of this executable, created on first use.
#pragma once
#include "base/runtime.hpp"

namespace tavrin::api {
inline Runtime& test_runtime() {
  static Runtime* rt = new Runtime(2, 2);  // lives until the process ends
  return *rt;
}
}  // namespace tavrin::api
