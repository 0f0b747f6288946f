// Test vectors for the embedding benchmarks: unit vectors around a number of themes, as a library
// of a few subjects has, so that a query near one theme has many hits above the search threshold
// and the ranking does real work; and the median of repeated timings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace tavrin::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline void normalise(std::vector<float>& v) {
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  for (float& x : v) x /= n;
}

// 64 random unit themes; make(i) is a unit vector near theme i % 64. With 768 dimensions and
// the spread used, about 1,500 of 100,000 such vectors score above 0.3 against one of them.
class ThemedVectors {
 public:
  explicit ThemedVectors(std::size_t dim, unsigned seed = 42)
      : dim_(dim), rng_(seed), themes_(64, std::vector<float>(dim)) {
    for (auto& t : themes_) {
      for (auto& x : t) x = gauss_(rng_);
      normalise(t);
    }
  }
  std::vector<float> make(std::size_t i) {
    const auto& theme = themes_[i % themes_.size()];
    std::vector<float> v(dim_);
    for (std::size_t j = 0; j < dim_; ++j) v[j] = theme[j] + gauss_(rng_) * 0.036f;
    normalise(v);
    return v;
  }

 private:
  std::size_t dim_;
  std::mt19937 rng_;
  std::normal_distribution<float> gauss_{0.0f, 1.0f};
  std::vector<std::vector<float>> themes_;
};

}  // namespace tavrin::bench
