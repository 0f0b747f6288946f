// Perceptual hashes of pictures: a 64-bit difference hash (dHash) that changes little when a
// picture is re-encoded, resized or converted to another format, and much when its content moves.
//
// The picture is reduced to 9 x 8 grey cells by averaging (each cell the mean of the pixels it
// covers, grey = (299 R + 587 G + 114 B) / 1000), then each of the 8 rows gives 8 bits, one per
// pair of neighbouring cells: 1 when the left cell is brighter than the right one. Bit 63 is row
// 0's first pair, bit 0 row 7's last. A flat picture hashes to 0.
//
// The program hashes the thumbnail it has just made from the decoded picture (at most 400 x 400,
// already fitted), so the hash costs a pass over that small picture and never a second decode.
//
// Thread-safety: plain functions, reentrant.
#pragma once

#include <bit>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::media {

// The hash of an 8-bit picture with 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) interleaved
// channels, rows packed; alpha is ignored. No result for a zero side or another channel count.
std::optional<std::uint64_t> difference_hash(std::uint32_t width, std::uint32_t height,
                                             unsigned channels, const std::uint8_t* pixels);

// The hash of a thumbnail file the program wrote (any raster the decoders read). No result when it
// does not decode.
std::optional<std::uint64_t> difference_hash_of_file(const std::filesystem::path& picture);

// The number of bits in which two hashes differ (0 to 64).
inline int hamming_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

}  // namespace tavrin::media
