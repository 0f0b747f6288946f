#include "library/duplicate_groups.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace tavrin {

namespace {

constexpr int kChunks = 4;
constexpr int kChunkBits = 16;

uint32_t chunk(uint64_t h, int k) { return static_cast<uint32_t>(h >> (k * kChunkBits)) & 0xffff; }

// Every 16-bit value within `radius` bits of `v`.
void neighbours(uint32_t v, int radius, int from_bit, std::vector<uint32_t>& out) {
  out.push_back(v);
  if (radius == 0) return;
  for (int b = from_bit; b < kChunkBits; ++b) neighbours(v ^ (1u << b), radius - 1, b + 1, out);
}

// Buckets of one chunk: the positions whose chunk has value v are items[offsets[v] ..
// offsets[v+1]).
struct ChunkTable {
  std::vector<uint32_t> offsets = std::vector<uint32_t>((1u << kChunkBits) + 1, 0);
  std::vector<uint32_t> items;
};

ChunkTable build_table(const std::vector<uint64_t>& hashes, int k) {
  ChunkTable t;
  for (uint64_t h : hashes) ++t.offsets[chunk(h, k) + 1];
  std::partial_sum(t.offsets.begin(), t.offsets.end(), t.offsets.begin());
  t.items.resize(hashes.size());
  std::vector<uint32_t> fill(t.offsets.begin(), t.offsets.end() - 1);
  for (size_t i = 0; i < hashes.size(); ++i)
    t.items[fill[chunk(hashes[i], k)]++] = static_cast<uint32_t>(i);
  return t;
}

struct UnionFind {
  std::vector<uint32_t> parent;
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  uint32_t find(uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

// Calls `pair(i, j)` for each i < j within `threshold` bits, by probing the buckets of 16-bit
// chunks within floor(threshold / 4) bits. Its bucket reads land all over the tables, so it is
// used only where the exact-chunk search below cannot be.
template <typename F>
void probe_neighbour_buckets(const std::vector<uint64_t>& hashes, int threshold, F&& pair) {
  const int radius = threshold / kChunks;
  std::array<ChunkTable, kChunks> tables;
  for (int k = 0; k < kChunks; ++k) tables[k] = build_table(hashes, k);
  std::vector<uint32_t> near_values;
  for (size_t i = 0; i < hashes.size(); ++i) {
    for (int k = 0; k < kChunks; ++k) {
      near_values.clear();
      neighbours(chunk(hashes[i], k), radius, 0, near_values);
      const ChunkTable& t = tables[k];
      for (uint32_t v : near_values) {
        for (uint32_t p = t.offsets[v]; p < t.offsets[v + 1]; ++p) {
          const uint32_t j = t.items[p];
          if (j <= i) continue;
          if (std::popcount(hashes[i] ^ hashes[j]) <= threshold) pair(i, j);
        }
      }
    }
  }
}

// Calls `pair(i, j)` (i < j) for each pair within `threshold` bits, possibly more than once.
// With the 64 bits cut into threshold + 1 chunks, two hashes within the threshold agree exactly
// on at least one chunk; so the hashes are sorted by each chunk in turn and compared only within
// runs of one chunk value, which are read in order.
template <typename F>
void for_each_near_pair(const std::vector<uint64_t>& hashes, int threshold, F&& pair) {
  if (hashes.size() < 2 || threshold < 0) return;
  if (threshold >= 64) {
    for (size_t i = 0; i < hashes.size(); ++i)
      for (size_t j = i + 1; j < hashes.size(); ++j) pair(i, j);
    return;
  }
  if (threshold >= 16) {
    probe_neighbour_buckets(hashes, threshold, pair);
    return;
  }
  const int parts = threshold + 1;
  std::vector<std::pair<uint64_t, uint32_t>> keyed(hashes.size());
  std::vector<uint64_t> run;
  std::vector<uint32_t> run_index;
  int shift = 0;
  for (int k = 0; k < parts; ++k) {
    const int width = 64 / parts + (k < 64 % parts ? 1 : 0);
    const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    if (width <= 16) {
      // Counting sort: at most 65,536 chunk values.
      std::vector<uint32_t> start((size_t{1} << width) + 1, 0);
      for (uint64_t h : hashes) ++start[((h >> shift) & mask) + 1];
      std::partial_sum(start.begin(), start.end(), start.begin());
      for (size_t i = 0; i < hashes.size(); ++i) {
        const uint64_t key = (hashes[i] >> shift) & mask;
        keyed[start[key]++] = {key, static_cast<uint32_t>(i)};
      }
    } else {
      for (size_t i = 0; i < hashes.size(); ++i)
        keyed[i] = {(hashes[i] >> shift) & mask, static_cast<uint32_t>(i)};
      std::sort(keyed.begin(), keyed.end());
    }
    shift += width;
    for (size_t a = 0; a < keyed.size();) {
      size_t b = a + 1;
      while (b < keyed.size() && keyed[b].first == keyed[a].first) ++b;
      if (b - a >= 2) {
        run.clear();
        run_index.clear();
        for (size_t p = a; p < b; ++p) {
          run.push_back(hashes[keyed[p].second]);
          run_index.push_back(keyed[p].second);
        }
        for (size_t x = 0; x < run.size(); ++x)
          for (size_t y = x + 1; y < run.size(); ++y)
            if (std::popcount(run[x] ^ run[y]) <= threshold)
              pair(std::min(run_index[x], run_index[y]), std::max(run_index[x], run_index[y]));
      }
      a = b;
    }
  }
}

}  // namespace

std::vector<std::pair<size_t, size_t>> near_pairs(const std::vector<uint64_t>& hashes,
                                                  int threshold) {
  std::vector<std::pair<size_t, size_t>> out;
  for_each_near_pair(hashes, threshold, [&](size_t i, size_t j) { out.emplace_back(i, j); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<DuplicateGroup> find_duplicate_groups(
    const std::vector<std::optional<AssetHashes>>& entries, int threshold) {
  std::vector<DuplicateGroup> groups;

  // Exact copies: equal content hashes.
  {
    std::unordered_map<std::string_view, size_t> first_of;  // hash → group slot
    std::vector<std::vector<size_t>> by_hash;
    first_of.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i]) continue;
      auto [it, fresh] = first_of.try_emplace(entries[i]->content_hash, by_hash.size());
      if (fresh) by_hash.emplace_back();
      by_hash[it->second].push_back(i);
    }
    for (auto& members : by_hash) {
      if (members.size() < 2) continue;
      groups.push_back({DuplicateGroup::Kind::Exact, std::move(members), 0});
    }
  }

  // Near copies: the distinct perceptual hashes and who has each.
  std::vector<std::pair<uint64_t, size_t>> owners;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i] && entries[i]->perceptual_hash)
      owners.emplace_back(*entries[i]->perceptual_hash, i);
  std::sort(owners.begin(), owners.end());
  std::vector<uint64_t> distinct;
  std::vector<size_t> first_owner;  // into owners, per distinct hash; one past the end closes it
  for (size_t p = 0; p < owners.size(); ++p) {
    if (p == 0 || owners[p].first != owners[p - 1].first) {
      distinct.push_back(owners[p].first);
      first_owner.push_back(p);
    }
  }
  first_owner.push_back(owners.size());

  UnionFind sets(distinct.size());
  for_each_near_pair(distinct, threshold, [&](size_t i, size_t j) {
    sets.join(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
  });
  // Only components held by two assets or more are groups; most hashes stand alone.
  std::vector<uint32_t> root_of(distinct.size());
  std::vector<uint32_t> owners_in(distinct.size(), 0);
  for (size_t d = 0; d < distinct.size(); ++d) {
    root_of[d] = sets.find(static_cast<uint32_t>(d));
    owners_in[root_of[d]] += static_cast<uint32_t>(first_owner[d + 1] - first_owner[d]);
  }
  std::unordered_map<uint32_t, std::vector<uint32_t>> components;
  for (size_t d = 0; d < distinct.size(); ++d)
    if (owners_in[root_of[d]] >= 2) components[root_of[d]].push_back(static_cast<uint32_t>(d));
  std::vector<DuplicateGroup> near;
  for (auto& [root, hashes_of] : components) {
    DuplicateGroup g{DuplicateGroup::Kind::Near, {}, 0};
    for (uint32_t d : hashes_of)
      for (size_t p = first_owner[d]; p < first_owner[d + 1]; ++p)
        g.members.push_back(owners[p].second);
    if (g.members.size() < 2) continue;
    const std::string_view content = entries[g.members[0]]->content_hash;
    const bool all_exact = std::all_of(g.members.begin(), g.members.end(), [&](size_t m) {
      return entries[m]->content_hash == content;
    });
    if (all_exact) continue;
    std::sort(g.members.begin(), g.members.end());
    for (size_t a = 0; a < hashes_of.size(); ++a)
      for (size_t b = a + 1; b < hashes_of.size(); ++b)
        g.distance =
            std::max(g.distance, std::popcount(distinct[hashes_of[a]] ^ distinct[hashes_of[b]]));
    near.push_back(std::move(g));
  }

  auto by_first = [](const DuplicateGroup& a, const DuplicateGroup& b) {
    return a.members.front() < b.members.front();
  };
  std::sort(groups.begin(), groups.end(), by_first);
  std::sort(near.begin(), near.end(), by_first);
  for (auto& g : near) groups.push_back(std::move(g));
  return groups;
}

}  // namespace tavrin
