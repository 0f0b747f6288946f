// Running two pieces of one job at once: the second on a helper thread, the first on the calling
// thread, for work split in halves that a single core does not finish as fast (a pass over
// memory, number conversion).
//
// Thread-safety: the two callables run concurrently and must touch disjoint data.
#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace tavrin {

// Runs `first` here and `second` on a helper thread, both to completion; then rethrows the
// exception either threw (the first one's when both did).
template <typename First, typename Second>
void run_side_by_side(First&& first, Second&& second) {
  std::exception_ptr second_failure;
  std::thread helper([&] {
    try {
      second();
    } catch (...) {
      second_failure = std::current_exception();
    }
  });
  std::exception_ptr first_failure;
  try {
    first();
  } catch (...) {
    first_failure = std::current_exception();
  }
  helper.join();
  if (first_failure) std::rethrow_exception(first_failure);
  if (second_failure) std::rethrow_exception(second_failure);
}

}  // namespace tavrin
