/*
 * Works on UTF-8 held in plain byte strings. GLib supplies validation, case mapping and character
 * stepping, while the ASCII functions and the lossy decoder look at bytes directly. The trimming
 * and prefix functions return views into the caller's bytes, so those must outlive the result; the
 * others that yield text build a new string.
 */
#include "base/text.hpp"

#include <glib.h>

namespace tavrin {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  return g_utf8_validate_len(s.data(), static_cast<gsize>(s.size()), nullptr);
}

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Pure ASCII, the empty string included, is lowered byte for byte without calling GLib.
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  gchar* lowered = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end) {
    gunichar c = g_utf8_get_char(begin);
    if (!is_white_space(c)) break;
    begin = g_utf8_next_char(begin);
  }
  // An input of white space alone was used up by the first loop, so begin equals end and this one
  // is skipped.
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For bytes 61 C3 A9 and a limit of 2, n drops from 2 to 1 and only 61 is kept.
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

namespace {
char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;
    // Only the first continuation byte can have a narrower range: after E0 and F0 it shuts out
    // overlong forms, after ED surrogates, after F4 values above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one replacement for the
    // bytes consumed so far (the maximal subpart rule), and the offending byte starts afresh.
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      unsigned char c = byte(j);
      unsigned char lo = got == 0 ? lower : 0x80;
      unsigned char hi = got == 0 ? upper : 0xBF;
      if (c < lo || c > hi) break;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(bytes.substr(i, j - i));
    else
      out.append(kReplacement);
    // For E2 82 41, got is 1 of 2, so one U+FFFD stands for E2 82 and i moves to 41, which is then
    // copied as ASCII.
    i = j;
  }
  return out;
}

}  // namespace tavrin
