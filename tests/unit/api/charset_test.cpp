/*
 * Feeds byte strings and a charset label to decode_text and compares the result with the expected
 * UTF-8 text. One table covers label matching, byte order marks, UTF-16 in both byte orders and
 * malformed UTF-8, where the expected text also fixes how many replacement characters a bad
 * sequence yields.
 */
#include "api/charset.hpp"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

TEST(Charset, Decoding) {
  struct Case {
    std::string bytes;
    std::string label;
    std::string expected;
  };
  // Inputs with zero bytes pass an explicit length, since a std::string built from the literal
  // alone would stop at the first zero.
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "utf-8", "caf\xC3\xA9"},
      {"caf\xE9 \x80", "ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},  // the web's latin1 is 1252
      {"caf\xE9", " latin1 ", "caf\xC3\xA9"},
      {"caf\xE9", "no-such-charset", "caf\xEF\xBF\xBD"},  // unknown: UTF-8
      {std::string("h\0i\0", 4), "utf-16le", "hi"},
      {std::string("\0h\0i", 4), "UTF-16BE", "hi"},
      {"\xEF\xBB\xBF{}", "iso-8859-1", "{}"},  // BOM overrides the label
      {std::string("\xFF\xFE{\0}\0", 6), "", "{}"},
      {std::string("\xFE\xFF\0{\0}", 6), "utf-8", "{}"},
      {std::string("\x3D\xD8\x00\xDE", 4), "utf-16le", "\xF0\x9F\x98\x80"},  // surrogate pair
      {std::string("\x00\xDE", 2), "utf-16le", "\xEF\xBF\xBD"},              // lone low surrogate
      {"a\xE2\x82", "", "a\xEF\xBF\xBD"},                                    // truncated
      {"\xF0\x80\x80\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xE2\x82x", "", "\xEF\xBF\xBDx"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(decode_text(tc.bytes, tc.label), tc.expected) << tc.label << " / " << tc.bytes;
}

}  // namespace
}  // namespace tavrin::api
