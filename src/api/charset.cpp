/*
 * Picks one of three decoders for a run of bytes and returns UTF-8. decode_text looks for a
 * byte-order mark first and asks encoding_for_label only when there is none. The windows-1252 and
 * UTF-16 decoders work out code points and rely on append_code_point to write them, while UTF-8
 * input goes through utf8_lossy. Nothing is kept between calls.
 */
#include "api/charset.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace tavrin::api {

namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252 };

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Writes cp as one to four UTF-8 bytes: the lead byte tells the length and each later byte carries
// six bits. 0x20AC takes the three-byte branch and gives E2 82 AC. Surrogates and values above
// 0x10FFFF are not checked for here, so callers must not pass them.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string normalise_label(std::string_view label) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  return ascii_lower(label);
}

// The tables must hold lower-case names, because the label is lower-cased before it is compared. A
// label of white space alone becomes empty, matches nothing and ends as UTF-8.
Encoding encoding_for_label(std::string_view raw) {
  std::string label = normalise_label(raw);
  static constexpr std::string_view utf16le[] = {
      "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view utf16be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view win1252[] = {
      "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
      "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
      "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
      "windows-1252",   "x-cp1252"};
  for (auto l : utf16le)
    if (label == l) return Encoding::Utf16Le;
  for (auto l : utf16be)
    if (label == l) return Encoding::Utf16Be;
  for (auto l : win1252)
    if (label == l) return Encoding::Windows1252;
  return Encoding::Utf8;
}

// windows-1252 bytes 0x80..0x9F; the rest map to the code point of the same value.
constexpr std::array<uint16_t, 32> kWin1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view bytes) {
  std::string out;
  // Only an estimate: bytes from 0xA0 up take two bytes in UTF-8, but some from the table take
  // three, such as 0x80, which becomes E2 82 AC. The string grows if needed.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out.push_back(static_cast<char>(b));
    else if (b < 0xA0)
      append_code_point(out, kWin1252High[b - 0x80]);
    else
      append_code_point(out, b);
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> uint32_t {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  // Two bytes must remain, since unit(i) reads bytes[i] and bytes[i + 1] without a check.
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        uint32_t low = unit(i);
        // The second unit is consumed only if it completes the pair. Otherwise i stays on it and
        // the next round decodes it by itself, so D800 0041 gives U+FFFD and then "A".
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out.append(kReplacement);  // unpaired high surrogate
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append(kReplacement);  // unpaired low surrogate
    } else {
      append_code_point(out, u);
    }
  }
  if (i < bytes.size()) out.append(kReplacement);  // odd trailing byte
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset_label) {
  // The mark is cut off before decoding, or it would appear in the text as U+FEFF.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  switch (encoding_for_label(charset_label)) {
    case Encoding::Utf16Le:
      return decode_utf16(bytes, false);
    case Encoding::Utf16Be:
      return decode_utf16(bytes, true);
    case Encoding::Windows1252:
      return decode_windows1252(bytes);
    case Encoding::Utf8:
      break;
  }
  return utf8_lossy(bytes);
}

}  // namespace tavrin::api
