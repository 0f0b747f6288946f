// ViewSet: a set of string views for membership tests over large record sets (the ids and file
// names of a whole catalog at start-up). Open addressing in one array: no allocation per member
// and one probe sequence per lookup, where a node-based set allocates and chases a pointer per
// member. The viewed bytes must outlive the set.
//
// Thread-safety: a plain value; const members may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin {

class ViewSet {
 public:
  // Room for `expected` members without growing.
  explicit ViewSet(size_t expected = 0);

  void insert(std::string_view s);
  bool contains(std::string_view s) const;
  size_t size() const { return size_ + (has_empty_ ? 1 : 0); }

 private:
  static uint64_t hash(std::string_view s);
  void rehash(size_t slots);

  // A slot whose data() is null is free; the empty string is kept aside, as it may have one.
  std::vector<std::string_view> slots_;
  size_t size_ = 0;
  bool has_empty_ = false;
};

}  // namespace tavrin
