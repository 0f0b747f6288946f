// Reading a whole picture file into memory, for decoders whose libraries take the file's bytes at
// once (WebP, HEIF).
//
// Header-only, so the media library keeps linking nothing of its own for it.
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tavrin::media {

// A file holding a picture within the decode limit is far smaller than this.
inline constexpr long kMaxPictureFileBytes = 1l << 30;

// Reads `file` from its start into `data`. False when it cannot be read whole, is empty or is
// larger than kMaxPictureFileBytes.
inline bool read_whole_file(std::FILE* file, std::vector<std::uint8_t>& data) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  long size = std::ftell(file);
  if (size <= 0 || size > kMaxPictureFileBytes) return false;
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  data.resize(static_cast<std::size_t>(size));
  return std::fread(data.data(), 1, data.size(), file) == data.size();
}

}  // namespace tavrin::media
