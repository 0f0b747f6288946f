// Single-precision kernels for the embedding search.
//
// dot() keeps several independent vector accumulators so the compiler emits packed multiply-adds
// and the loop runs at memory speed; the order of summation differs from a plain loop, so results
// may differ from it in the last bits.
//
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstring>

namespace tavrin {

inline float dot(const float* a, const float* b, size_t n) {
  typedef float v8 __attribute__((vector_size(32)));
  v8 acc0 = {}, acc1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8 x0, y0, x1, y1;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
  }
  v8 acc = acc0 + acc1;
  float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace tavrin
