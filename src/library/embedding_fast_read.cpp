#include "library/embedding_fast_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "base/side_by_side.hpp"

namespace tavrin {
namespace {

// The file, mapped for reading; unmapped and closed when it goes.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    // Only a regular file can be mapped; anything else (a pipe, say) is left unopened for the
    // general reader, which streams: opening a pipe here would take what its writer sends.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      // Populated ahead: the whole file is read anyway, and a pass of the kernel over the page
      // cache costs far less than a fault per page. A piece at a time, as populating holds the
      // process's address-space lock: a gigabyte at once held up every other thread that maps
      // memory or starts (the server's, at start-up) for tens of milliseconds.
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        ::madvise(p, size_, MADV_SEQUENTIAL);
        constexpr size_t kPiece = size_t{32} << 20;
        for (size_t at = 0; at < size_; at += kPiece)
          if (::madvise(static_cast<char*>(p) + at, std::min(kPiece, size_ - at),
                        MADV_POPULATE_READ) != 0 &&
              errno == EINVAL)
            break;  // a kernel without it (before 5.14): faulted in as read
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  bool ok() const { return data_ != nullptr; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_space(const char* p, const char* e) {
  while (p < e && is_space(*p)) ++p;
  return p;
}

// A string of printable ASCII without escapes, at p; advances past it.
bool plain_string(const char*& p, const char* e, std::string_view& out) {
  if (p == e || *p != '"') return false;
  const char* s = ++p;
  for (; p < e && *p != '"'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  if (p == e) return false;
  out = std::string_view(s, static_cast<size_t>(p - s));
  ++p;
  return true;
}

// Longer number texts go to the general reader, which knows the JSON parser's limits on them.
// (Shorter ones are within them: its exponent limit is far beyond what 64 characters can say.)
constexpr size_t kMaxNumberText = 64;

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The single-precision value nearest to ±digits × 10^exp10, as std::from_chars gives it, when it
// can be had cheaply: digits and 10^|exp10| are exact doubles, so one division or product rounds
// x to the nearest double d. Rounding d to single precision then gives x's nearest float unless
// d lies exactly halfway between two floats (a float midpoint is itself a double, so x cannot lie
// across one from d otherwise). False when the answer needs the full algorithm.
bool quick_float(bool negative, uint64_t digits, int exp10, float& out) {
  if (digits == 0) {
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  if (digits > (uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
  double d = static_cast<double>(digits);
  d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Halfway between two floats (the 29 bits a float drops are exactly 1000…0), or outside the
  // range of normal floats, where the dropped bits differ.
  if ((bits & 0x1FFFFFFF) == 0x10000000) return false;
  if (!(d >= 0x1p-126 && d < 0x1p127)) return false;
  out = static_cast<float>(negative ? -d : d);
  return true;
}

// Whether the eight bytes are all ASCII digits, and their value as a decimal number (the first
// byte in memory is the most significant digit).
bool eight_digits(uint64_t v) {
  return (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
          0x3333333333333333);
}
uint64_t value_of_eight(uint64_t v) {
  v = (v & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  v = (v & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (v & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

// The numbers of one array's content (between its brackets), converted as the general reader
// converts them (std::from_chars to single precision); false when the content is anything but
// JSON numbers separated by commas.
bool convert(const char* p, const char* e, std::vector<float>& out) {
  p = skip_space(p, e);
  if (p == e) return true;
  for (;;) {
    const char* s = p;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (p == e) return false;
    // The digits as an integer and the power of ten they carry, while there are at most 19 of
    // them (they always fit); more go to the full algorithm.
    uint64_t digits = 0;
    int count = 0, exp10 = 0;
    auto take = [&](char c) {
      if (++count <= 19) digits = digits * 10 + static_cast<uint64_t>(c - '0');
    };
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < e && is_digit(*p)) take(*p++);
    } else {
      return false;
    }
    if (p < e && *p == '.') {
      const char* d = ++p;
      // Eight digits at a time while they last: most of the file is fractions of 8 or 9 digits.
      uint64_t eight;
      while (count <= 11 && e - p >= 8 && (std::memcpy(&eight, p, 8), eight_digits(eight))) {
        digits = digits * 100'000'000 + value_of_eight(eight);
        count += 8;
        exp10 -= 8;
        p += 8;
      }
      while (p < e && is_digit(*p)) {
        take(*p++);
        --exp10;
      }
      if (p == d) return false;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool minus = false;
      if (p < e && (*p == '+' || *p == '-')) minus = *p++ == '-';
      const char* d = p;
      int x = 0;
      while (p < e && is_digit(*p)) {
        if (x < 10000) x = x * 10 + (*p - '0');
        ++p;
      }
      if (p == d) return false;
      exp10 += minus ? -x : x;
    }
    if (static_cast<size_t>(p - s) > kMaxNumberText) return false;
    float f = 0;
    if (count > 19 || !quick_float(negative, digits, exp10, f)) {
      auto r = std::from_chars(s, p, f);
      if (r.ec == std::errc() && r.ptr != p) return false;
      // Out of single-precision range: as the general reader reads it.
      if (r.ec != std::errc())
        f = static_cast<float>(std::strtod(std::string(s, p).c_str(), nullptr));
    }
    out.push_back(f);
    p = skip_space(p, e);
    if (p == e) return true;
    if (*p != ',') return false;
    p = skip_space(p + 1, e);
    if (p == e) return false;
  }
}

struct Span {
  std::string_view id;
  const char* begin;  // the array's content, without its brackets
  const char* end;
};

// The members of "vectors", from its opening brace; advances past its closing brace.
bool scan_vectors(const char*& p, const char* e, std::vector<Span>& out) {
  if (p == e || *p != '{') return false;
  p = skip_space(p + 1, e);
  if (p < e && *p == '}') {
    ++p;
    return true;
  }
  for (;;) {
    Span s;
    if (!plain_string(p, e, s.id)) return false;
    p = skip_space(p, e);
    if (p == e || *p != ':') return false;
    p = skip_space(p + 1, e);
    if (p == e || *p != '[') return false;
    s.begin = ++p;
    // Only numbers, commas and spaces may come before the closing bracket; convert() checks that,
    // so the first ']' is this array's end in any file this reader takes.
    const void* close = std::memchr(p, ']', static_cast<size_t>(e - p));
    if (!close) return false;
    s.end = static_cast<const char*>(close);
    out.push_back(s);
    p = skip_space(s.end + 1, e);
    if (p == e) return false;
    if (*p == '}') {
      ++p;
      return true;
    }
    if (*p != ',') return false;
    p = skip_space(p + 1, e);
  }
}

// The root object; fills the header and the spans of the vectors.
bool scan_root(const char* p, const char* e, EmbeddingHeader& header, std::vector<Span>& spans) {
  p = skip_space(p, e);
  if (p == e || *p != '{') return false;
  p = skip_space(p + 1, e);
  bool model = false, dimension = false, vectors = false;
  for (;;) {
    std::string_view key;
    if (!plain_string(p, e, key)) return false;
    p = skip_space(p, e);
    if (p == e || *p != ':') return false;
    p = skip_space(p + 1, e);
    if (key == "model" && !model) {
      std::string_view v;
      if (!plain_string(p, e, v)) return false;
      header.model = std::string(v);
      model = true;
    } else if (key == "dimension" && !dimension) {
      // Digits without a leading zero; 19 of them always fit 64 bits.
      const char* s = p;
      while (p < e && is_digit(*p)) ++p;
      size_t n = static_cast<size_t>(p - s);
      if (n == 0 || n > 19 || (n > 1 && *s == '0')) return false;
      if (p < e && (*p == '.' || *p == 'e' || *p == 'E')) return false;
      header.dimension = 0;
      for (const char* d = s; d < p; ++d) header.dimension = header.dimension * 10 + (*d - '0');
      dimension = true;
    } else if (key == "vectors" && !vectors) {
      if (!scan_vectors(p, e, spans)) return false;
      vectors = true;
    } else {
      return false;  // another member, or one given twice
    }
    p = skip_space(p, e);
    if (p == e) return false;
    if (*p == '}') break;
    if (*p != ',') return false;
    p = skip_space(p + 1, e);
  }
  return model && dimension && vectors && skip_space(p + 1, e) == e;
}

// Converts spans[from, to) into out[from - base, to - base); false when one is not in the shape.
bool convert_range(const std::vector<Span>& spans, size_t from, size_t to, size_t base,
                   std::vector<std::vector<float>>& out, size_t hint) {
  for (size_t i = from; i < to; ++i) {
    auto& v = out[i - base];
    v.clear();
    v.reserve(hint);
    if (!convert(spans[i].begin, spans[i].end, v)) return false;
  }
  return true;
}

}  // namespace

std::optional<Result<EmbeddingHeader>> read_embedding_file_fast(const fs::path& path,
                                                                const VectorSink& sink) {
  MappedFile file(path);
  if (!file.ok()) return std::nullopt;
  EmbeddingHeader header;
  std::vector<Span> spans;
  if (!scan_root(file.begin(), file.end(), header, spans)) return std::nullopt;

  // Blocks of vectors are converted on two threads, then handed to the sink in file order.
  constexpr size_t kBlock = 2048;
  const bool two = std::thread::hardware_concurrency() > 1;
  const size_t hint = header.dimension > 0 && header.dimension <= 65536 ? header.dimension : 0;
  std::vector<std::vector<float>> block(kBlock);
  for (size_t at = 0; at < spans.size(); at += kBlock) {
    const size_t to = std::min(spans.size(), at + kBlock);
    const size_t mid = two ? at + (to - at) / 2 : to;
    // Each half converts into its own part of `block`.
    bool first_ok = true, second_ok = true;
    auto first = [&] { first_ok = convert_range(spans, at, mid, at, block, hint); };
    auto second = [&] { second_ok = convert_range(spans, mid, to, at, block, hint); };
    try {
      if (mid < to)
        run_side_by_side(first, second);
      else
        first();
    } catch (...) {
      return std::nullopt;  // out of memory: the general reader streams
    }
    if (!first_ok || !second_ok) return std::nullopt;
    for (size_t i = at; i < to; ++i) {
      std::string error;
      if (!sink(std::string(spans[i].id), std::move(block[i - at]), error))
        return Result<EmbeddingHeader>(fail(ErrorKind::Invalid, error));
    }
  }
  return Result<EmbeddingHeader>(std::move(header));
}

}  // namespace tavrin
