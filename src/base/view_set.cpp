#include "base/view_set.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin {

ViewSet::ViewSet(size_t expected) { rehash(std::bit_ceil(std::max<size_t>(16, expected * 2))); }

uint64_t ViewSet::hash(std::string_view s) {
  // Eight bytes at a time, each mixed in by a multiply; the ids are random, and no one gains by
  // choosing keys that collide (they come from the user's own catalog).
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = s.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * kMul;
  return h ^ (h >> 32);
}

void ViewSet::rehash(size_t slots) {
  std::vector<std::string_view> old = std::move(slots_);
  slots_.assign(slots, std::string_view());
  size_ = 0;
  for (std::string_view s : old)
    if (s.data()) insert(s);
}

void ViewSet::insert(std::string_view s) {
  if (s.empty()) {
    has_empty_ = true;
    return;
  }
  if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash(s) & mask;; at = (at + 1) & mask) {
    if (!slots_[at].data()) {
      slots_[at] = s;
      ++size_;
      return;
    }
    if (slots_[at] == s) return;
  }
}

bool ViewSet::contains(std::string_view s) const {
  if (s.empty()) return has_empty_;
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash(s) & mask;; at = (at + 1) & mask) {
    if (!slots_[at].data()) return false;
    if (slots_[at] == s) return true;
  }
}

}  // namespace tavrin
