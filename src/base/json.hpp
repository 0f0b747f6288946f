// JSON on top of Boost.JSON: a strict reader and an exact writer.
//
// parse_strict() rejects what Boost.JSON would silently accept: a member given twice in one object
// (the error names it), and any character after the value other than white space. Typed readers
// (get_string, get_uint, ...) turn a wrong type, an out-of-range integer or an integer written as
// a fraction into an error naming the member.
//
// Writer produces the two textual forms the program emits: Pretty (two-space indentation, one
// member or element per line, `"key": value`, `[]`/`{}` when empty) and Compact (no white space).
// Strings are UTF-8; only the quotation mark, the reverse solidus and control characters are
// escaped (\b \t \n \f \r, others as \u00xx).
//
// Thread-safety: free functions are reentrant; a Writer belongs to one thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavrin::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Parses exactly one JSON value surrounded by optional white space.
Result<value> parse_strict(std::string_view text);

// The end of a one-shot streaming parse: a basic_parser's write_some over the whole of `text`
// consumed `consumed` bytes and set `ec`; `done` is the parser's done(). Returns the syntax error,
// trailing characters other than white space, or an unfinished value, in the words every strict
// reader uses.
Status check_whole_text(std::string_view text, size_t consumed, const boost::system::error_code& ec,
                        bool done);

// Member lookup; nullptr when absent.
const value* find(const object& obj, std::string_view key);

// Typed conversions of one value; `name` is the member name used in the error message.
Result<std::string> get_string(const value& v, std::string_view name);
Result<bool> get_bool(const value& v, std::string_view name);
// Unsigned integer in [0, max]. Negative numbers, fractions (3.0 included) and strings fail.
Result<uint64_t> get_uint(const value& v, std::string_view name, uint64_t max = UINT64_MAX);
Result<std::vector<std::string>> get_string_array(const value& v, std::string_view name);
Result<const object*> get_object(const value& v, std::string_view name);

// The JSON kind of a value as used in messages: "null", "a boolean", "an integer", "a number",
// "a string", "an array", "an object".
std::string_view kind_name(const value& v);

class Writer {
 public:
  enum class Style { Pretty, Compact };
  explicit Writer(std::string& out, Style style = Style::Pretty) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void uint(uint64_t v);
  void integer(int64_t v);
  void boolean(bool v);
  void null();
  void number_text(std::string_view digits);  // an already formatted number
  void optional_string(const std::optional<std::string>& s) { s ? string(*s) : null(); }
  void string_array(const std::vector<std::string>& items);

  // A generic value; with sort_keys, object members come out in ascending byte order of keys.
  void value(const json::value& v, bool sort_keys = false);

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  struct Level {
    bool has_items = false;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view s);  // with the surrounding quotes

// Whole-value helpers.
std::string to_pretty(const value& v, bool sort_keys = false);  // no trailing line feed
std::string to_compact(const value& v, bool sort_keys = false);

}  // namespace tavrin::json
