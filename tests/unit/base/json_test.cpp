/*
 * Checks strict JSON parsing, the typed member readers and the writer. Each text goes through
 * json::parse_strict, which gives a value or an error; errors are matched by a part of their
 * message, so the rest of the wording is free. The reader and writer tests start from a parsed
 * value and so depend on the parser too.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(StrictJson, RejectsWhatBoostWouldAccept) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: must parse
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {"  {\"a\": [1, 2]}\n\t ", nullptr},
      {R"({"a":1,"a":2})", "duplicate member `a`"},
      {R"({"x":{"port":1,"port":1}})", "duplicate member `port`"},
      // Equal keys in different objects are fine.
      {R"({"a":{"k":1},"b":{"k":2}})", nullptr},
      {R"([{"k":1},{"k":2}])", nullptr},
      {R"({"a":1} x)", "trailing characters"},
      {R"({"a":1}{})", "trailing characters"},
      {R"({"a":)", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.text);
    if (!c.error_part) {
      // The streamed part runs only when the check fails, so error() is not called on a successful
      // result.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos)
          << c.text << " gave " << r.error().message;
    }
  }
}

TEST(StrictJson, DuplicateKeyInLongEscapedKeyIsCaught) {
  // Keys with escapes arrive in parts; the duplicate check must see the whole key.
  std::string k(300, 'k');
  // The doubled backslash leaves a JSON escape in the text, so each key decodes to 301 characters:
  // 300 k and a line feed.
  std::string text = "{\"" + k + "\\n\":1,\"" + k + "\\n\":2}";
  auto r = json::parse_strict(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("duplicate member"), std::string::npos);
}

TEST(StrictJson, TypedReadersNameTheMember) {
  auto v = json::parse_strict(R"({"s":"x","n":70000,"neg":-1,"f":3.0,"b":true,"arr":["a",1]})");
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_EQ(*json::get_string(*json::find(o, "s"), "s"), "x");
  EXPECT_EQ(*json::get_uint(*json::find(o, "n"), "n"), 70000u);
  // 70000 passes without a limit above and fails against 65535. The message carries the name
  // passed in, here port, not the key n; rfind with position 0 tests for a prefix.
  auto range = json::get_uint(*json::find(o, "n"), "port", 65535);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message.rfind("port:", 0), 0u);
  EXPECT_FALSE(json::get_uint(*json::find(o, "neg"), "neg"));
  EXPECT_FALSE(json::get_uint(*json::find(o, "f"), "f"));  // a fraction is not an integer
  EXPECT_FALSE(json::get_uint(*json::find(o, "s"), "s"));
  EXPECT_FALSE(json::get_string(*json::find(o, "b"), "b"));
  // One element of the wrong type, the number 1, fails the whole array instead of being skipped.
  auto arr = json::get_string_array(*json::find(o, "arr"), "tags");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message.rfind("tags:", 0), 0u);
}

TEST(JsonWriter, PrettyAndCompactForms) {
  auto v =
      json::parse_strict(R"({"b":[],"a":{"x":[1,"two",null,true]},"e":{},"s":"q\"\\\n\u0001é/"})");
  ASSERT_TRUE(v);
  // Members keep the order of the input, and empty arrays and objects stay on one line.
  EXPECT_EQ(json::to_pretty(*v),
            "{\n"
            "  \"b\": [],\n"
            "  \"a\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      \"two\",\n"
            "      null,\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"s\": \"q\\\"\\\\\\n\\u0001é/\"\n"
            "}");
  EXPECT_EQ(json::to_compact(*v, /*sort_keys=*/true),
            R"({"a":{"x":[1,"two",null,true]},"b":[],"e":{},"s":"q\"\\\n\u0001é/"})");
}

}  // namespace
}  // namespace tavrin
