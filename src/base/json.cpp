/*
 * Turns JSON text into Boost.JSON values and values back into text. Parsing is one streaming pass
 * whose handler both builds the value and compares member names; a second check then judges the
 * parser's error, any bytes left over and completeness. The typed readers turn a value of the
 * wrong kind into an Invalid error. Writing appends to a string the writer does not own and keeps
 * a stack of open containers to place commas and indentation, so begin and end calls must pair and
 * a key must come just before its value.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>

namespace tavrin::json {
namespace {

namespace bj = boost::json;

// Builds the DOM through a value_stack (as boost::json::parser does) while remembering the keys
// of every open object, so a repeated key is caught before Boost.JSON keeps the last one.
class StrictHandler {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  bj::value_stack st;
  std::string duplicate;  // set when a duplicate key stopped the parse

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    starts_.push_back(keys_used_);
    return true;
  }
  // Forgets the closed object's keys, so the parent's become the innermost range again. In
  // {"a":{"b":1,"c":2},"d":3} keys_used_ is 3 at the inner closing brace and drops back to 1, so
  // "d" is compared with "a" alone.
  bool on_object_end(std::size_t n, bj::error_code&) {
    keys_used_ = starts_.back();
    starts_.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  // A key can arrive in pieces, for instance when it holds an escape. The pieces go to the value
  // stack and also to key_buf_, since the comparison in on_key needs the whole name.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_buf_.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string_view full;
    if (key_buf_.empty()) {
      full = std::string_view(s.data(), s.size());
    } else {
      key_buf_.append(s.data(), s.size());
      full = key_buf_;
    }
    // Only keys of the innermost open object are compared, so the same name may appear again in a
    // parent or a sibling.
    for (size_t i = starts_.back(); i < keys_used_; ++i) {
      if (keys_[i] == full) {
        duplicate.assign(full);
        ec = bj::error::syntax;  // any error stops the parser; `duplicate` tells which
        return false;
      }
    }
    // Slots past keys_used_ are left over from closed objects and are reused, so keys_ grows only
    // when the number of live keys reaches a new high.
    if (keys_used_ == keys_.size()) keys_.emplace_back();
    keys_[keys_used_++].assign(full);
    key_buf_.clear();
    // Gets only the last piece: the value stack joins it to the characters already given to
    // push_chars.
    st.push_key(s);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // keys_[starts_.back() .. keys_used_) are the keys seen so far in the innermost open object.
  std::vector<std::string> keys_;
  size_t keys_used_ = 0;
  std::vector<size_t> starts_;
  std::string key_buf_;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<value> parse_strict(std::string_view text) {
  bj::parse_options opts;
  // Nesting deeper than this fails as a parse error, which also bounds the recursion of
  // Writer::value for values read here.
  opts.max_depth = 64;
  bj::basic_parser<StrictHandler> p(opts);
  p.handler().st.reset();
  bj::error_code ec;
  // The false says that no more input will follow, so a value cut off at the end of the text is an
  // error rather than a pause.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Looked at first because on_key also sets ec, and the general syntax message would hide the
  // member's name.
  if (!p.handler().duplicate.empty())
    return fail(ErrorKind::Invalid, fmt::format("duplicate member `{}`", p.handler().duplicate));
  if (auto whole = check_whole_text(text, n, ec, p.done()); !whole)
    return std::unexpected(whole.error());
  return p.handler().st.release();
}

// The parser's error goes first, since `consumed` then marks where parsing failed rather than the
// end of a value. For `[1] x` the parse itself succeeds and the loop reports trailing characters
// at byte 4.
Status check_whole_text(std::string_view text, size_t consumed, const boost::system::error_code& ec,
                        bool done) {
  if (ec)
    return fail(ErrorKind::Invalid,
                fmt::format("invalid JSON at byte {}: {}", consumed, ec.message()));
  // write_some stops after the value; only white space may follow.
  for (size_t i = consumed; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return fail(ErrorKind::Invalid,
                  fmt::format("invalid JSON at byte {}: trailing characters", i));
  }
  if (!done) return fail(ErrorKind::Invalid, "invalid JSON: unexpected end of input");
  return {};
}

const value* find(const object& obj, std::string_view key) {
  auto it = obj.find(bj::string_view(key.data(), key.size()));
  return it == obj.end() ? nullptr : &it->value();
}

std::string_view kind_name(const value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
      return "an integer";
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "an array";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

Result<std::string> get_string(const value& v, std::string_view name) {
  if (!v.is_string())
    return fail(ErrorKind::Invalid,
                fmt::format("{}: expected a string, found {}", name, kind_name(v)));
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

Result<bool> get_bool(const value& v, std::string_view name) {
  if (!v.is_bool())
    return fail(ErrorKind::Invalid,
                fmt::format("{}: expected a boolean, found {}", name, kind_name(v)));
  return v.get_bool();
}

Result<uint64_t> get_uint(const value& v, std::string_view name, uint64_t max) {
  uint64_t u;
  // The parser uses uint64 only for integers above INT64_MAX, so smaller non-negative ones arrive
  // as int64 and both kinds must be accepted.
  if (v.is_uint64()) {
    u = v.get_uint64();
  } else if (v.is_int64()) {
    // The sign is tested before the cast: -1 would turn into 18446744073709551615 and pass the
    // default maximum.
    if (v.get_int64() < 0)
      return fail(ErrorKind::Invalid,
                  fmt::format("{}: {} is out of range (0 to {})", name, v.get_int64(), max));
    u = static_cast<uint64_t>(v.get_int64());
  } else {
    return fail(ErrorKind::Invalid,
                fmt::format("{}: expected an integer, found {}", name, kind_name(v)));
  }
  if (u > max)
    return fail(ErrorKind::Invalid, fmt::format("{}: {} is out of range (0 to {})", name, u, max));
  return u;
}

Result<std::vector<std::string>> get_string_array(const value& v, std::string_view name) {
  if (!v.is_array())
    return fail(ErrorKind::Invalid,
                fmt::format("{}: expected an array, found {}", name, kind_name(v)));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    if (!item.is_string())
      return fail(
          ErrorKind::Invalid,
          fmt::format("{}: expected an array of strings, found {} in it", name, kind_name(item)));
    out.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return out;
}

Result<const object*> get_object(const value& v, std::string_view name) {
  if (!v.is_object())
    return fail(ErrorKind::Invalid,
                fmt::format("{}: expected an object, found {}", name, kind_name(v)));
  return &v.get_object();
}

// Copies runs that need no escape in one go; `start` is the first byte not yet written. For a"b
// the quote at index 1 appends "a", moves `start` to 2 and adds \", and the final append writes
// "b".
void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and would be escaped as control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(buf, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Must run before a value is written. After a key the separator is already out, so it only clears
// the flag; at the top level there is nothing to separate; inside an array it adds the comma for
// every element but the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  if (style_ == Style::Pretty) newline_indent();
}

// Needs an open object, since it reads stack_.back(). It writes the comma and indentation itself
// and sets after_key_, so that the value that follows stays on the same line.
void Writer::key(std::string_view k) {
  auto& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  if (style_ == Style::Pretty) newline_indent();
  append_escaped(out_, k);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}

void Writer::end_object() {
  // has_items is read before the pop discards it. The indentation comes after the pop, so the
  // closing brace lines up with the parent's level, and an empty object stays `{}`.
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}

void Writer::end_array() {
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::uint(uint64_t v) {
  before_value();
  // The longest uint64, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::integer(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::number_text(std::string_view digits) {
  before_value();
  out_.append(digits);
}

void Writer::string_array(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& s : items) string(s);
  end_array();
}

void Writer::value(const json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case bj::kind::null:
      null();
      break;
    case bj::kind::bool_:
      boolean(v.get_bool());
      break;
    case bj::kind::int64:
      integer(v.get_int64());
      break;
    case bj::kind::uint64:
      uint(v.get_uint64());
      break;
    case bj::kind::double_: {
      double d = v.get_double();
      char buf[32];
      // Without a format or precision, to_chars gives the shortest text that reads back as the
      // same double: 0.1 gives "0.1", while 3.0 gives "3" and needs the suffix added below.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view text(buf, r.ptr - buf);
      std::string owned(text);
      // Keep a fractional form so the value reads back as a number with a fraction.
      if (owned.find_first_of(".eEn") == std::string::npos) owned += ".0";
      number_text(owned);
      break;
    }
    case bj::kind::string:
      string(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case bj::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item, sort_keys);
      end_array();
      break;
    case bj::kind::object: {
      begin_object();
      const auto& obj = v.get_object();
      if (sort_keys) {
        // Sorts pointers, so the members are neither copied nor reordered in `v`. Byte order puts
        // "a10" before "a9" and "B" before "a".
        std::vector<const bj::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        for (auto* kv : members) {
          key(std::string_view(kv->key().data(), kv->key().size()));
          value(kv->value(), sort_keys);
        }
      } else {
        for (const auto& kv : obj) {
          key(std::string_view(kv.key().data(), kv.key().size()));
          value(kv.value(), sort_keys);
        }
      }
      end_object();
      break;
    }
  }
}

std::string to_pretty(const value& v, bool sort_keys) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.value(v, sort_keys);
  return out;
}

std::string to_compact(const value& v, bool sort_keys) {
  std::string out;
  Writer w(out, Writer::Style::Compact);
  w.value(v, sort_keys);
  return out;
}

}  // namespace tavrin::json
