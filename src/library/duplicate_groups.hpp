// Duplicate groups: which assets are exact copies of one another (equal content hashes) and which
// are near copies (perceptual hashes within kNearDuplicateThreshold bits).
//
// Near groups are the connected components of the "within the threshold" relation (single link:
// a chain of near pairs is one group), leaving out any component whose members all have one
// content hash (that is an exact group already). A group's distance is the largest Hamming
// distance between two of its members.
//
// The near pairs are found by multi-index hashing: with the 64 bits cut into t + 1 chunks, two
// hashes within t bits agree exactly on at least one chunk, so the hashes are sorted by each chunk
// in turn and compared only with those of the same chunk value instead of with every other hash.
// (For thresholds of 16 bits and more, 16-bit chunks and the buckets of their close neighbours.)
// Equal hashes are taken once.
//
// Thread-safety: plain functions, reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "library/hash_index.hpp"

namespace tavrin {

// The largest Hamming distance between the difference hashes of two near copies. Chosen on near
// copies made from one picture (JPEG at quality 92 to 10, halved, doubled, shrunk to a tenth,
// squeezed, sharpened, brightened, PNG, JPEG and WebP forms, a trimmed border): they lie at 0 to
// 6 bits, the most in pale, low-contrast pictures shrunk and re-encoded; an edited copy (a shape
// added) lies at 7, the scene seen through a frame moved by a tenth at 9, a mirrored copy at 15
// and other pictures at 12 and more.
inline constexpr int kNearDuplicateThreshold = 6;

struct DuplicateGroup {
  enum class Kind { Exact, Near };
  Kind kind = Kind::Exact;
  std::vector<size_t> members;  // positions in the input, ascending
  int distance = 0;             // the largest pairwise perceptual distance (0 for exact groups)
};

// The groups among `entries` (one per asset, in catalog order; none where an asset has no
// hashes): first the exact groups, then the near ones, each list ordered by its first member.
std::vector<DuplicateGroup> find_duplicate_groups(
    const std::vector<std::optional<AssetHashes>>& entries,
    int threshold = kNearDuplicateThreshold);

// The pairs (i, j), i < j, of `hashes` within `threshold` bits, by multi-index hashing; equal
// hashes included. For tests and benchmarks beside the plain all-pairs scan.
std::vector<std::pair<size_t, size_t>> near_pairs(const std::vector<uint64_t>& hashes,
                                                  int threshold);

}  // namespace tavrin
