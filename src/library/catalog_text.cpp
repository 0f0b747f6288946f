/*
 * Turns assets into catalog JSON by appending to one growing string, and checks existing text by
 * producing the same bytes again and comparing. String values go through append_json_string, which
 * copies whole runs of plain bytes and stops only for those needing an escape. CatalogTextCheck
 * reads the head in its constructor, then wants one add per record in file order, then finish. The
 * reader's record() matches the same literals, so a change of layout or member order here must be
 * made there too.
 */
#include "library/catalog_text.hpp"

#include <charconv>
#include <cstring>

namespace tavrin {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes is below 0x20, a quotation mark or a reverse solidus.
inline bool needs_escape(uint64_t w) {
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  // A borrow can start only at a byte below 0x20, so it never causes a hit in a word without one.
  // Masking with ~w drops bytes from 0x80 up, so UTF-8 sequences pass unescaped.
  bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return control || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

inline void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  // The largest 64-bit value has 20 digits, so the buffer always suffices and the error code needs
  // no look.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A member's key with the indentation and separator before it; `first` has no leading comma.
#define MEMBER(name) "\n      \"" name "\": "
inline void key(std::string& out, std::string_view k) { out.append(k.data(), k.size()); }

void append_strings(std::string& out, const std::vector<std::string>& items) {
  if (items.empty()) {
    out.append("[]", 2);
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& s : items) {
    // The lengths count the line feed and eight spaces, plus the comma from the second item on.
    out.append(first ? "\n        " : ",\n        ", first ? 9 : 10);
    first = false;
    append_json_string(out, s);
  }
  out.append("\n      ]", 8);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    // A flagged word is walked one byte at a time, and the test is repeated from each new
    // position; the last seven bytes or fewer always go singly.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    append_escape(out, c);
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void append_asset_text(std::string& out, const Asset& a) {
  out.append("\n    {", 6);
  key(out, "\n      \"id\": ");
  append_json_string(out, a.id);
  key(out, "," MEMBER("sourceUrl"));
  append_json_string(out, a.source_url);
  key(out, "," MEMBER("sourceDomain"));
  append_json_string(out, a.source_domain);
  key(out, "," MEMBER("pageTitle"));
  append_json_string(out, a.page_title);
  key(out, "," MEMBER("pageUrl"));
  append_json_string(out, a.page_url);
  key(out, "," MEMBER("type"));
  append_json_string(out, asset_type_name(a.type));
  key(out, "," MEMBER("mimeType"));
  append_json_string(out, a.mime_type);
  key(out, "," MEMBER("fileName"));
  append_json_string(out, a.file_name);
  key(out, "," MEMBER("originalName"));
  append_json_string(out, a.original_name);
  key(out, "," MEMBER("fileSize"));
  append_uint(out, a.file_size);
  key(out, "," MEMBER("width"));
  // Tests presence, not value: a width of 0 is written as 0, not null.
  if (a.width)
    append_uint(out, *a.width);
  else
    out.append("null", 4);
  key(out, "," MEMBER("height"));
  if (a.height)
    append_uint(out, *a.height);
  else
    out.append("null", 4);
  key(out, "," MEMBER("savedAt"));
  append_json_string(out, a.saved_at);
  key(out, "," MEMBER("tags"));
  append_strings(out, a.tags);
  key(out, "," MEMBER("description"));
  if (a.description)
    append_json_string(out, *a.description);
  else
    out.append("null", 4);
  key(out, "," MEMBER("colorPalette"));
  // An absent palette gives null and an empty one gives [], so the reader can tell them apart.
  if (a.color_palette)
    append_strings(out, *a.color_palette);
  else
    out.append("null", 4);
  key(out, "," MEMBER("category"));
  if (a.category)
    append_json_string(out, *a.category);
  else
    out.append("null", 4);
  key(out, "," MEMBER("aiEnriched"));
  if (a.ai_enriched)
    out.append("true", 4);
  else
    out.append("false", 5);
  out.append("\n    }", 6);
}

std::string asset_text(const Asset& a) {
  std::string out;
  size_t guess = 420 + a.id.size() + a.source_url.size() + a.source_domain.size() +
                 a.page_title.size() + a.page_url.size() + a.mime_type.size() + a.file_name.size() +
                 a.original_name.size() + a.saved_at.size() +
                 (a.description ? a.description->size() : 0) +
                 (a.category ? a.category->size() : 0);
  // 12 is the separator's 10 bytes plus two quotation marks. Escapes and the palette aren't
  // counted; a low guess only costs a reallocation.
  for (const auto& t : a.tags) guess += t.size() + 12;
  out.reserve(guess);
  append_asset_text(out, a);
  return out;
}

std::string catalog_text_head(uint32_t version) {
  std::string out = "{\n  \"version\": ";
  append_uint(out, version);
  out += ",\n  \"assets\": [";
  return out;
}

std::string_view catalog_text_tail(bool no_assets) { return no_assets ? "]\n}\n" : "\n  ]\n}\n"; }

CatalogTextCheck::CatalogTextCheck(std::string_view text) : text_(text) {
  // The head is catalog_text_head(version): the version is read from it here, and the whole
  // head compared once the version is known.
  constexpr std::string_view kBefore = "{\n  \"version\": ";
  if (!text.starts_with(kBefore)) {
    matches_ = false;
    return;
  }
  uint32_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data() + kBefore.size(), end, v);
  if (ec != std::errc()) {
    matches_ = false;
    return;
  }
  // Comparing the rebuilt head catches what from_chars tolerates: "01" parses as 1, but the head
  // then has "1" and differs.
  std::string head = catalog_text_head(v);
  if (!text.starts_with(head)) {
    matches_ = false;
    return;
  }
  version_ = v;
  at_ = head.size();
}

void CatalogTextCheck::add(const Asset& asset) {
  if (!matches_) return;
  if (!spans_.empty()) {
    if (text_.substr(at_, kCatalogTextSeparator.size()) != kCatalogTextSeparator) {
      matches_ = false;
      return;
    }
    at_ += kCatalogTextSeparator.size();
  }
  scratch_.clear();
  append_asset_text(scratch_, asset);
  // at_ moves only past matched bytes, so it never exceeds the text's size and substr can't throw;
  // truncated text gives a shorter piece, which compares unequal.
  if (text_.substr(at_, scratch_.size()) != scratch_) {
    matches_ = false;
    return;
  }
  spans_.push_back({at_, scratch_.size()});
  at_ += scratch_.size();
}

std::optional<std::vector<TextSpan>> CatalogTextCheck::finish(uint32_t version) {
  if (!matches_ || version_ != version) return std::nullopt;
  // The rest must equal the tail exactly, so further records or trailing bytes fail here.
  if (text_.substr(at_) != catalog_text_tail(spans_.empty())) return std::nullopt;
  // The spans are moved out, so finish is meant to be called once.
  return std::move(spans_);
}

}  // namespace tavrin
