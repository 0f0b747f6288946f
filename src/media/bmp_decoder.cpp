// BMP decoding, our own: the Windows info header (40 bytes) and its 52/56-byte, V4 and V5
// extensions, the OS/2 1.x core header and the 64-byte OS/2 2.x header; 1, 4 and 8-bit palette
// pictures, uncompressed or run-length encoded (RLE8, RLE4), 16 and 32-bit pictures with default
// or explicit bit fields, and 24-bit pictures. Embedded JPEG or PNG data is refused.
//
// Every number in the header comes from the file and is distrusted: sizes are computed in 64 bits,
// the picture is checked against the decode limit, and an uncompressed picture is checked against
// the file's real length before any buffer of its size exists. A palette index past the palette
// gives black; a run that leaves the picture is clipped.
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "media/raster_decoder.hpp"

namespace tavrin::media {

namespace {

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

bool read_at(std::FILE* file, std::uint64_t offset, void* out, std::size_t n) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, file) == n;
}

// One channel of a bit-field pixel, scaled to 8 bits. A zero mask gives 0.
struct Field {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint32_t max = 0;

  explicit Field(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(m));
    max = m >> shift;
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (max == 0) return 0;
    std::uint64_t v = (pixel & mask) >> shift;
    if (max == 255) return static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint64_t data_offset = 0;
  std::uint64_t palette_offset = 0;
  unsigned palette_entry = 4;  // bytes per palette entry: 3 in the OS/2 1.x format
  std::uint32_t colours_used = 0;
  Field red, green, blue, alpha;
};

// Reads and checks the file and info headers. False for anything this decoder does not take.
bool read_header(std::FILE* file, std::uint64_t file_size, Header& h) {
  std::uint8_t fh[18];
  if (!read_at(file, 0, fh, sizeof fh)) return false;
  if (fh[0] != 'B' || fh[1] != 'M') return false;
  h.data_offset = le32(fh + 10);
  const std::uint32_t info_size = le32(fh + 14);
  if (info_size != 12 && info_size != 40 && info_size != 52 && info_size != 56 && info_size != 64 &&
      info_size != 108 && info_size != 124) {
    return false;
  }
  std::uint8_t info[124] = {};
  if (!read_at(file, 14, info, info_size)) return false;
  std::uint64_t after_header = 14 + std::uint64_t{info_size};

  if (info_size == 12) {
    h.width = le16(info + 4);
    h.height = le16(info + 6);
    h.bpp = le16(info + 10);
    h.palette_entry = 3;
  } else {
    const auto w = static_cast<std::int32_t>(le32(info + 4));
    const auto ht = static_cast<std::int32_t>(le32(info + 8));
    if (w <= 0 || ht == 0 || ht == INT32_MIN) return false;
    h.width = static_cast<std::uint32_t>(w);
    h.top_down = ht < 0;
    h.height = static_cast<std::uint32_t>(ht < 0 ? -ht : ht);
    h.bpp = le16(info + 14);
    h.compression = le32(info + 16);
    h.colours_used = le32(info + 32);
    // OS/2 2.x numbers its compressions differently past RLE4; only the shared ones are taken.
    if (info_size == 64 && h.compression > kRle4) return false;
    if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
      std::uint8_t masks[16] = {};
      if (info_size >= 52) {
        std::memcpy(masks, info + 40, info_size >= 56 ? 16 : 12);
      } else {
        // The 40-byte header is followed by the masks themselves.
        const std::size_t n = h.compression == kAlphaBitFields ? 16 : 12;
        if (!read_at(file, after_header, masks, n)) return false;
        after_header += n;
      }
      h.red = Field(le32(masks));
      h.green = Field(le32(masks + 4));
      h.blue = Field(le32(masks + 8));
      h.alpha = Field(le32(masks + 12));
    }
  }
  if (h.width == 0 || h.height == 0) return false;

  switch (h.compression) {
    case kRgb:
      if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
        return false;
      }
      if (h.bpp == 16) {
        h.red = Field(0x7C00);
        h.green = Field(0x03E0);
        h.blue = Field(0x001F);
      } else if (h.bpp == 32) {
        // The fourth byte of a plain 32-bit pixel is unused; writers leave it 0.
        h.red = Field(0x00FF0000);
        h.green = Field(0x0000FF00);
        h.blue = Field(0x000000FF);
      }
      h.alpha = Field(0);
      break;
    case kRle8:
      if (h.bpp != 8 || h.top_down) return false;
      break;
    case kRle4:
      if (h.bpp != 4 || h.top_down) return false;
      break;
    case kBitFields:
    case kAlphaBitFields:
      if (h.bpp != 16 && h.bpp != 32) return false;
      if (h.bpp == 16) {
        for (Field* f : {&h.red, &h.green, &h.blue, &h.alpha}) {
          if (f->mask > 0xFFFF) return false;
        }
      }
      break;
    default:
      return false;  // embedded JPEG or PNG, Huffman, CMYK
  }
  h.palette_offset = after_header;
  if (h.data_offset < after_header || h.data_offset >= file_size) return false;
  return true;
}

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The palette of a picture of 8 bits or fewer. Empty for deeper pictures.
bool read_palette(std::FILE* file, const Header& h, std::vector<Colour>& palette) {
  if (h.bpp > 8) return true;
  std::uint32_t count = 1u << h.bpp;
  if (h.colours_used != 0 && h.colours_used < count) count = h.colours_used;
  // The palette lies between the headers and the pixels; a shorter gap holds fewer entries.
  const std::uint64_t room = (h.data_offset - h.palette_offset) / h.palette_entry;
  if (room < count) count = static_cast<std::uint32_t>(room);
  if (count == 0) return false;
  std::vector<std::uint8_t> raw(std::size_t{count} * h.palette_entry);
  if (!read_at(file, h.palette_offset, raw.data(), raw.size())) return false;
  palette.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = raw.data() + std::size_t{i} * h.palette_entry;
    palette[i] = {e[2], e[1], e[0]};
  }
  return true;
}

bool all_grey(const std::vector<Colour>& palette) {
  for (const Colour& c : palette) {
    if (c.r != c.g || c.g != c.b) return false;
  }
  return !palette.empty();
}

// Writes one pixel in the output layout.
struct Writer {
  PixelLayout layout;
  std::uint8_t* put(std::uint8_t* out, const Colour& c) const {
    if (layout == PixelLayout::Grey8) {
      *out = c.r;
      return out + 1;
    }
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
    return out + 3;
  }
};

// Converts one stored row (uncompressed) into the output layout.
void convert_row(const Header& h, const std::vector<Colour>& palette, PixelLayout layout,
                 const std::uint8_t* in, std::uint8_t* out) {
  const Writer writer{layout};
  const Colour black;
  auto index_colour = [&](unsigned index) -> const Colour& {
    return index < palette.size() ? palette[index] : black;
  };
  switch (h.bpp) {
    case 1:
    case 4:
    case 8: {
      const unsigned per_byte = 8 / h.bpp;
      const unsigned mask = (1u << h.bpp) - 1;
      for (std::uint32_t x = 0; x < h.width; ++x) {
        const std::uint8_t byte = in[x / per_byte];
        const unsigned shift = 8 - h.bpp * (x % per_byte + 1);
        out = writer.put(out, index_colour((byte >> shift) & mask));
      }
      return;
    }
    case 24:
      for (std::uint32_t x = 0; x < h.width; ++x, in += 3)
        out = writer.put(out, {in[2], in[1], in[0]});
      return;
    case 16:
    case 32: {
      const bool alpha = layout == PixelLayout::Rgba8;
      for (std::uint32_t x = 0; x < h.width; ++x) {
        std::uint32_t v = h.bpp == 16 ? le16(in) : le32(in);
        in += h.bpp / 8;
        *out++ = h.red(v);
        *out++ = h.green(v);
        *out++ = h.blue(v);
        if (alpha) *out++ = h.alpha(v);
      }
      return;
    }
    default:
      return;
  }
}

// Reads bytes of the run-length stream one by one; false at the end of the data.
class ByteStream {
 public:
  ByteStream(std::FILE* file, std::uint64_t limit) : file_(file), left_(limit) {}
  bool next(std::uint8_t& b) {
    if (left_ == 0) return false;
    int c = std::getc(file_);
    if (c == EOF) return false;
    --left_;
    b = static_cast<std::uint8_t>(c);
    return true;
  }

 private:
  std::FILE* file_;
  std::uint64_t left_;
};

// Decodes an RLE8 or RLE4 stream into palette indices, bottom row first as stored. Pixels the
// stream skips (deltas, early line ends) keep index 0. False when the data ends before the
// end-of-picture marker while rows are still missing.
bool decode_rle(std::FILE* file, const Header& h, std::uint64_t file_size,
                std::vector<std::uint8_t>& indices) {
  if (fseeko(file, static_cast<off_t>(h.data_offset), SEEK_SET) != 0) return false;
  // The header's own count of compressed bytes is often wrong; the stream runs to the file's end.
  ByteStream in(file, file_size - h.data_offset);
  const bool four = h.compression == kRle4;
  std::uint64_t x = 0;
  std::uint64_t y = 0;  // stored row, 0 at the bottom
  auto put = [&](std::uint8_t index) {
    if (x < h.width && y < h.height) indices[y * h.width + x] = index;
    ++x;
  };
  while (y < h.height) {
    std::uint8_t count = 0;
    std::uint8_t value = 0;
    if (!in.next(count) || !in.next(value)) return false;
    if (count > 0) {
      for (unsigned i = 0; i < count && x < h.width; ++i) {
        put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of picture
      return true;
    } else if (value == 2) {  // delta
      std::uint8_t dx = 0;
      std::uint8_t dy = 0;
      if (!in.next(dx) || !in.next(dy)) return false;
      x += dx;
      y += dy;
    } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
      const unsigned n = value;
      const unsigned bytes = four ? (n + 1) / 2 : n;
      std::uint8_t b = 0;
      for (unsigned i = 0; i < n; ++i) {
        if (!four || i % 2 == 0) {
          if (!in.next(b)) return false;
        }
        put(four ? (i % 2 == 0 ? b >> 4 : b & 0x0F) : b);
      }
      if (bytes % 2 == 1 && !in.next(b)) return false;
    }
  }
  return true;
}

}  // namespace

bool decode_bmp(std::FILE* file, RowSink& sink) {
  try {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (end <= 0) return false;
    const auto file_size = static_cast<std::uint64_t>(end);

    Header h;
    if (!read_header(file, file_size, h)) return false;
    std::vector<Colour> palette;
    if (!read_palette(file, h, palette)) return false;

    PixelLayout layout = PixelLayout::Rgb8;
    if (h.bpp <= 8 && all_grey(palette)) layout = PixelLayout::Grey8;
    if (h.alpha.mask != 0) layout = PixelLayout::Rgba8;
    if (!decoded_size_allowed(h.width, h.height, layout)) return false;
    const std::size_t out_bytes = std::size_t{h.width} * channel_count(layout);

    if (h.compression == kRle8 || h.compression == kRle4) {
      std::vector<std::uint8_t> indices(std::size_t{h.width} * h.height, 0);
      if (!decode_rle(file, h, file_size, indices)) return false;
      std::vector<std::uint8_t> line(out_bytes);
      const Writer writer{layout};
      const Colour black;
      if (!sink.begin(h.width, h.height, layout)) return false;
      for (std::uint32_t y = 0; y < h.height; ++y) {
        const std::uint8_t* row = indices.data() + std::size_t{h.height - 1 - y} * h.width;
        std::uint8_t* out = line.data();
        for (std::uint32_t x = 0; x < h.width; ++x) {
          out = writer.put(out, row[x] < palette.size() ? palette[row[x]] : black);
        }
        sink.row(y, line.data());
      }
      return true;
    }

    // Stored rows are padded to four bytes. The last row need not carry its padding.
    const std::uint64_t row_bits = std::uint64_t{h.width} * h.bpp;
    const std::uint64_t stride = (row_bits + 31) / 32 * 4;
    const std::uint64_t row_bytes = (row_bits + 7) / 8;
    if (h.data_offset + stride * (h.height - 1) + row_bytes > file_size) return false;

    std::vector<std::uint8_t> stored(static_cast<std::size_t>(row_bytes));
    std::vector<std::uint8_t> line(out_bytes);
    if (!sink.begin(h.width, h.height, layout)) return false;
    for (std::uint32_t y = 0; y < h.height; ++y) {
      const std::uint64_t stored_row = h.top_down ? y : h.height - 1 - y;
      if (!read_at(file, h.data_offset + stored_row * stride, stored.data(), stored.size())) {
        return false;
      }
      convert_row(h, palette, layout, stored.data(), line.data());
      sink.row(y, line.data());
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tavrin::media
