// The one Runtime of a test executable, and running a task on it to completion from a test.
#pragma once

#include <utility>

#include "base/runtime.hpp"

namespace tavrin {

// Created on first use and never destroyed, so no task still in flight when the tests end can
// outlive the executor it runs on.
inline Runtime& test_runtime() {
  static Runtime* rt = new Runtime(2, 4);
  return *rt;
}

// Blocks the calling test thread until `task` has finished; never call it from inside a task.
template <class T>
T run_in_test_runtime(Task<T> task) {
  test_runtime();
  return run_sync(std::move(task));
}

}  // namespace tavrin
