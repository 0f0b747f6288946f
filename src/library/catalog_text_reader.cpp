#include "library/catalog_text_reader.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace tavrin {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline bool has_zero_byte(uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }

// True when one of the eight bytes may need a closer look: a quotation mark, a reverse solidus, a
// control character or a byte of a multi-byte UTF-8 sequence.
inline bool maybe_special(uint64_t w) {
  if (w & kHighs) return true;
  bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return control || has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'));
}

// The length of the well-formed UTF-8 sequence at `p` (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

int hex_digit(char c) {  // lower case only, as the serialiser writes them
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class Reader {
 public:
  // `list` is scratch room for the strings of a list, kept by the caller from record to record.
  Reader(std::string_view text, std::vector<std::string>& list)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), list_(list) {}

  size_t at() const { return static_cast<size_t>(p_ - begin_); }

  bool literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
      return false;
    p_ += s.size();
    return true;
  }

  // A decimal number as std::to_chars writes it: digits, no sign, no leading zero.
  bool number(uint64_t& v, uint64_t max) {
    const char* start = p_;
    v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (__builtin_mul_overflow(v, 10u, &v) ||
          __builtin_add_overflow(v, static_cast<uint64_t>(*p_ - '0'), &v))
        return false;  // past 64 bits: the general parser reads it as a fraction
      ++p_;
    }
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    return v <= max;
  }

  bool string(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* run = p_;  // bytes not yet copied
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (maybe_special(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, static_cast<size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // written escaped
      if (c >= 0x80) {
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (!escape(out)) return false;
      run = p_;
    }
  }

  // "[]", or the strings one per line, as the serialiser lays a list out. The list gets exactly
  // the room it needs (a grown one keeps up to twice that, at every record).
  bool strings(std::vector<std::string>& out) {
    if (literal("[]")) return true;
    if (!literal("[\n        ")) return false;
    list_.clear();
    for (;;) {
      list_.emplace_back();
      if (!string(list_.back())) return false;
      if (literal("\n      ]")) break;
      if (!literal(",\n        ")) return false;
    }
    out.assign(std::make_move_iterator(list_.begin()), std::make_move_iterator(list_.end()));
    return true;
  }

 private:
  // After a reverse solidus: only the escapes the serialiser writes.
  bool escape(std::string& out) {
    ++p_;  // the reverse solidus
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        if (end_ - p_ < 4 || p_[0] != '0' || p_[1] != '0') return false;
        int hi = hex_digit(p_[2]);
        int lo = hex_digit(p_[3]);
        if (hi < 0 || lo < 0) return false;
        auto v = static_cast<unsigned char>(hi * 16 + lo);
        // Only other control characters: the rest have a short form or are written as they are.
        if (v >= 0x20 || v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t')
          return false;
        out.push_back(static_cast<char>(v));
        p_ += 4;
        return true;
      }
      default:
        return false;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<std::string>& list_;
};

#define MEMBER(name) ",\n      \"" name "\": "

bool optional_string(Reader& r, std::optional<std::string>& out) {
  if (r.literal("null")) return true;
  out.emplace();
  return r.string(*out);
}

bool optional_dimension(Reader& r, std::optional<uint32_t>& out) {
  if (r.literal("null")) return true;
  uint64_t v = 0;
  if (!r.number(v, UINT32_MAX)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// One record, from "\n    {" to "\n    }", as append_asset_text writes it.
bool record(Reader& r, Asset& a) {
  if (!r.literal("\n    {\n      \"id\": ") || !r.string(a.id)) return false;
  if (!r.literal(MEMBER("sourceUrl")) || !r.string(a.source_url)) return false;
  if (!r.literal(MEMBER("sourceDomain")) || !r.string(a.source_domain)) return false;
  if (!r.literal(MEMBER("pageTitle")) || !r.string(a.page_title)) return false;
  if (!r.literal(MEMBER("pageUrl")) || !r.string(a.page_url)) return false;
  std::string type;
  if (!r.literal(MEMBER("type")) || !r.string(type)) return false;
  auto t = asset_type_from_name(type);
  if (!t || asset_type_name(*t) != type) return false;
  a.type = *t;
  if (!r.literal(MEMBER("mimeType")) || !r.string(a.mime_type)) return false;
  if (!r.literal(MEMBER("fileName")) || !r.string(a.file_name)) return false;
  if (!r.literal(MEMBER("originalName")) || !r.string(a.original_name)) return false;
  if (!r.literal(MEMBER("fileSize")) || !r.number(a.file_size, UINT64_MAX)) return false;
  if (!r.literal(MEMBER("width")) || !optional_dimension(r, a.width)) return false;
  if (!r.literal(MEMBER("height")) || !optional_dimension(r, a.height)) return false;
  if (!r.literal(MEMBER("savedAt")) || !r.string(a.saved_at)) return false;
  if (!r.literal(MEMBER("tags")) || !r.strings(a.tags)) return false;
  if (!r.literal(MEMBER("description")) || !optional_string(r, a.description)) return false;
  if (!r.literal(MEMBER("colorPalette"))) return false;
  if (!r.literal("null")) {
    a.color_palette.emplace();
    if (!r.strings(*a.color_palette)) return false;
  }
  if (!r.literal(MEMBER("category")) || !optional_string(r, a.category)) return false;
  if (!r.literal(MEMBER("aiEnriched"))) return false;
  if (r.literal("true"))
    a.ai_enriched = true;
  else if (!r.literal("false"))
    return false;
  return r.literal("\n    }");
}

// The text through a window: `buf_[pos_, have_)` holds the bytes from file offset base_ + pos_
// on that have been read and not yet consumed.
class Window {
 public:
  // `base`: where in the whole text the source's first byte lies.
  Window(const TextSource& source, size_t size, uint64_t base = 0)
      : source_(source), buf_(std::max<size_t>(size, 16)), base_(base) {}

  std::string_view rest() const { return {buf_.data() + pos_, have_ - pos_}; }
  // Scratch room for a Reader's lists, kept from record to record.
  std::vector<std::string>& list_scratch() { return list_scratch_; }
  uint64_t offset() const { return base_ + pos_; }
  void consume(size_t n) { pos_ += n; }
  bool failed() const { return failed_; }

  // Reads until at least `n` unconsumed bytes are held or the text ends; false when it ended
  // first (or reading failed).
  bool hold(size_t n) {
    while (have_ - pos_ < n) {
      if (!more()) return false;
    }
    return true;
  }

  // Reads until the unconsumed bytes hold `needle` (after `from` of them); where it starts, or
  // npos when the text ended first.
  size_t find(std::string_view needle, size_t from) {
    for (;;) {
      size_t at = rest().find(needle, from);
      if (at != std::string_view::npos) return at;
      // What is held is searched again from where the needle could still begin.
      size_t held = have_ - pos_;
      from = held >= needle.size() ? held - needle.size() + 1 : 0;
      if (!more()) return std::string_view::npos;
    }
  }

  // True at the end of the text.
  bool at_end() { return pos_ == have_ && !more(); }

 private:
  // Moves what is unconsumed to the front, grows the buffer when it is full, reads once.
  bool more() {
    if (ended_) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
      have_ -= pos_;
      base_ += pos_;
      pos_ = 0;
    }
    if (have_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n = source_(buf_.data() + have_, buf_.size() - have_);
    if (n <= 0) {
      failed_ = n < 0;
      ended_ = true;
      return false;
    }
    have_ += static_cast<size_t>(n);
    return true;
  }

  const TextSource& source_;
  std::vector<char> buf_;
  uint64_t base_ = 0;
  size_t pos_ = 0;
  size_t have_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::vector<std::string> list_scratch_;
};

// Runs `step` on a reader over the unconsumed bytes and consumes what it read.
template <typename Step>
bool read_in(Window& w, Step step) {
  Reader r(w.rest(), w.list_scratch());
  if (!step(r)) return false;
  w.consume(r.at());
  return true;
}

// The head, up to the opening of the list, is never longer than this.
constexpr std::string_view kHeadBefore = "{\n  \"version\": ";
constexpr std::string_view kHeadAfter = ",\n  \"assets\": [";
constexpr size_t kHeadMost = kHeadBefore.size() + 10 + kHeadAfter.size();
// A record ends at the first line that is a closing brace at its indentation: no string holds
// a raw line feed, and everything inside a record is indented further.
constexpr std::string_view kRecordEnd = "\n    }";

// What one run of records reads, and what it gives back.
struct Run {
  bool first = true;  // begins with the head; otherwise at the separator before its first record
  bool last = true;   // ends with the tail; otherwise exactly where its source ends, after a record
  uint32_t version = 1;
  std::vector<TextSpan> spans;
  uint64_t end = 0;  // where in the whole text the run ended
};

// Reads one run through `w`; false as soon as its text is not in the exact form or cannot be
// read (records may have been handed over by then).
bool read_run(Window& w, Run& run, const std::function<void(Asset&&)>& each) {
  const std::string_view tail_empty = catalog_text_tail(true);
  const std::string_view tail = catalog_text_tail(false);
  bool separator = !run.first;  // one comes before the next record
  if (run.first) {
    w.hold(kHeadMost + tail_empty.size());
    uint64_t version = 0;
    if (!read_in(w, [&](Reader& r) {
          return r.literal(kHeadBefore) && r.number(version, UINT32_MAX) && r.literal(kHeadAfter);
        }))
      return false;
    run.version = static_cast<uint32_t>(version);
    // No records: the whole text is one run.
    if (run.last && read_in(w, [&](Reader& r) { return r.literal(tail_empty); })) {
      if (!w.at_end() || w.failed()) return false;
      run.end = w.offset();
      return true;
    }
  }
  for (;;) {
    if (separator) {
      w.hold(kCatalogTextSeparator.size());
      if (!read_in(w, [&](Reader& r) { return r.literal(kCatalogTextSeparator); })) return false;
    }
    separator = true;
    size_t end = w.find(kRecordEnd, 1);
    if (end == std::string_view::npos) return false;
    uint64_t at = w.offset();
    Asset a;
    if (!read_in(w, [&](Reader& r) { return record(r, a) && r.at() == end + kRecordEnd.size(); }))
      return false;
    run.spans.push_back({at, w.offset() - at});
    each(std::move(a));
    if (run.last) {
      w.hold(tail.size());
      if (read_in(w, [&](Reader& r) { return r.literal(tail); })) break;
    } else if (w.at_end()) {
      break;
    }
  }
  if (!w.at_end() || w.failed()) return false;
  run.end = w.offset();
  return true;
}

}  // namespace

std::optional<ExactCatalogText> read_exact_catalog(const TextSource& source,
                                                   const std::function<void(Asset&&)>& each,
                                                   size_t window) {
  Window w(source, window);
  Run run;
  if (!read_run(w, run, each)) return std::nullopt;
  return ExactCatalogText{run.version, std::move(run.spans), run.end};
}

std::optional<ExactCatalogText> read_exact_catalog_runs(
    const TextAt& source, uint64_t size, unsigned runs,
    const std::function<void(unsigned run, Asset&&)>& each, size_t window) {
  // Where each run begins: the first at the start, each other at the separator between the two
  // records nearest after an equal share of the text. A share with no such place nearby (a huge
  // record) joins the run before it. In the exact form the pattern lies only between records;
  // in any other text the runs' own reading fails wherever the split is.
  // A record's end, the separator and the next record's opening brace.
  const std::string between =
      std::string(kRecordEnd) + std::string(kCatalogTextSeparator) + "\n    {";
  std::vector<uint64_t> starts{0};
  constexpr size_t kLook = 64 * 1024;
  std::string look(kLook + between.size(), '\0');
  for (unsigned k = 1; k < runs; ++k) {
    uint64_t from = std::max(size / runs * k, starts.back() + 1);
    if (from >= size) break;
    ssize_t n = source(from, look.data(), look.size());
    if (n <= 0) return std::nullopt;
    size_t at = std::string_view(look.data(), static_cast<size_t>(n)).find(between);
    if (at == std::string_view::npos) continue;
    starts.push_back(from + at + kRecordEnd.size());
  }
  const size_t n = starts.size();
  std::vector<Run> parts(n);
  std::vector<char> ok(n, 0);
  auto read_part = [&](size_t k) {
    const uint64_t begin = starts[k];
    const uint64_t limit = k + 1 < n ? starts[k + 1] : UINT64_MAX;
    uint64_t at = begin;
    TextSource from = [&](char* to, size_t room) -> ssize_t {
      room = static_cast<size_t>(std::min<uint64_t>(room, limit - at));
      if (room == 0) return 0;
      ssize_t got = source(at, to, room);
      if (got > 0) at += static_cast<uint64_t>(got);
      return got;
    };
    const uint64_t part_size = (k + 1 < n ? limit : std::max(size, begin)) - begin;
    Window w(from, static_cast<size_t>(std::min<uint64_t>(window, part_size + 1)), begin);
    parts[k].first = k == 0;
    parts[k].last = k + 1 == n;
    auto give = [&](Asset&& a) { each(static_cast<unsigned>(k), std::move(a)); };
    ok[k] = read_run(w, parts[k], give);
  };
  // The other runs on threads of their own, the first on this one; a run whose thread cannot
  // be started is read here afterwards.
  std::vector<std::thread> threads;
  std::vector<size_t> here;
  for (size_t k = 1; k < n; ++k) {
    try {
      threads.emplace_back(read_part, k);
    } catch (const std::system_error&) {
      here.push_back(k);
    }
  }
  read_part(0);
  for (size_t k : here) read_part(k);
  for (auto& t : threads) t.join();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  ExactCatalogText out{parts[0].version, {}, parts[n - 1].end};
  size_t count = 0;
  for (const Run& r : parts) count += r.spans.size();
  out.spans.reserve(count);
  for (const Run& r : parts) out.spans.insert(out.spans.end(), r.spans.begin(), r.spans.end());
  return out;
}

std::optional<ExactCatalogText> read_exact_catalog_text(std::string_view text,
                                                        const std::function<void(Asset&&)>& each,
                                                        size_t window) {
  TextSource from_text = [&text](char* to, size_t room) -> ssize_t {
    size_t n = std::min(room, text.size());
    std::memcpy(to, text.data(), n);
    text.remove_prefix(n);
    return static_cast<ssize_t>(n);
  };
  // No room is needed past the text's own size.
  return read_exact_catalog(from_text, each, std::min(window, text.size() + 1));
}

}  // namespace tavrin
