/*
 * Reads an embeddings JSON document as a stream and writes the same layout back as text. Reader
 * passes each piece of text to the JSON parser, whose callbacks drive FileHandler; it tracks its
 * place in the document and gives each finished vector to the caller's sink, so a file's vectors
 * need not be in memory together. A shape error is kept in the handler and reported by
 * Reader::finish(), which must come after the last feed(). The append functions emit fragments
 * that join into one document only in the order serialize_embedding_data() uses.
 */
#include "library/embedding_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/json.hpp"

namespace tavrin {

namespace {

namespace bj = boost::json;

// Builds nothing but the header and the vectors, handing each vector on as soon as it closes.
class FileHandler {
 public:
  // The parser requires these four limits from its handler; the largest size_t value leaves each
  // of them without effect.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  explicit FileHandler(const VectorSink* sink) : sink_(sink) {}

  std::string error;  // set when the content, not the syntax, is wrong
  // Filled as the members arrive, in whatever order the file has them, so the sink may receive
  // vectors before the model or dimension is known.
  EmbeddingHeader header;
  bool has_model = false, has_dimension = false, has_vectors = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    // While skip_ is above zero, containers are only counted. For an unknown member holding {"a":
    // [1]}, it goes 1, 2, 1, 0, and at 0 normal handling resumes with where_ still at Root.
    if (skip_) return ++skip_, true;
    switch (where_) {
      case Where::Start:
        where_ = Where::Root;
        return true;
      case Where::Root:
        if (member_ == Member::Vectors) {
          where_ = Where::Vectors;
          return true;
        }
        if (member_ == Member::Other) return skip_ = 1, true;
        return wrong(ec, "an object");
      case Where::Vectors:
        return stop(ec, fmt::format("vector {}: expected an array, found an object", id_));
      case Where::Vector:
        return stop(ec, fmt::format("vector {}: expected a number, found an object", id_));
    }
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    if (skip_) return --skip_, true;
    if (where_ == Where::Vectors) where_ = Where::Root;
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (skip_) return ++skip_, true;
    switch (where_) {
      case Where::Start:
        return stop(ec, "expected an object, found an array");
      case Where::Root:
        if (member_ == Member::Other) return skip_ = 1, true;
        return wrong(ec, "an array");
      case Where::Vectors:
        where_ = Where::Vector;
        vec_.clear();
        return true;
      case Where::Vector:
        return stop(ec, fmt::format("vector {}: expected a number, found an array", id_));
    }
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code& ec) {
    if (skip_) return --skip_, true;
    if (where_ == Where::Vector) {
      // The state returns to Vectors before the sink runs, so the next key is taken as an id. The
      // id and numbers are moved out, then both fields are reset because a moved-from value has no
      // definite content.
      where_ = Where::Vectors;
      std::string err;
      if (!(*sink_)(std::move(id_), std::move(vec_), err)) return stop(ec, err);
      id_.clear();
      vec_ = {};
    }
    return true;
  }
  // A key may arrive in several parts when it crosses the end of a piece; on_key() receives the
  // last part and completes the text. Strings and numbers are gathered in the same way.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!skip_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_) return true;
    key_.append(s.data(), s.size());
    if (where_ == Where::Root) {
      // Repeats are refused only among the root's own keys. A repeated vector id passes through
      // here, and parse_embedding_data() catches it in its sink.
      for (const auto& k : root_keys_)
        if (k == key_) return stop(ec, fmt::format("duplicate member `{}`", key_));
      root_keys_.push_back(key_);
      if (key_ == "model") {
        member_ = Member::Model;
        has_model = true;
      } else if (key_ == "dimension") {
        member_ = Member::Dimension;
        has_dimension = true;
      } else if (key_ == "vectors") {
        member_ = Member::Vectors;
        has_vectors = true;
      } else {
        member_ = Member::Other;
      }
    } else if (where_ == Where::Vectors) {
      id_ = key_;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!skip_) str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_) return true;
    str_.append(s.data(), s.size());
    std::string value = std::move(str_);
    str_.clear();
    if (where_ == Where::Root) {
      if (member_ == Member::Model) {
        header.model = std::move(value);
        return true;
      }
      if (member_ == Member::Other) return true;
      return wrong(ec, "a string");
    }
    return scalar_in_wrong_place(ec, "a string");
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (!skip_) num_.append(s.data(), s.size());
    return true;
  }
  // The parser reports an integer here when it fits int64_t and through on_uint64() when it is
  // larger, so a dimension can arrive by either path. Both must clear num_, or digits gathered
  // from an earlier piece would be put in front of the next number.
  bool on_int64(int64_t v, bj::string_view s, bj::error_code& ec) {
    if (where_ == Where::Root && !skip_ && member_ == Member::Dimension) {
      num_.clear();
      if (v < 0) return stop(ec, fmt::format("dimension: {} is out of range", v));
      header.dimension = static_cast<uint64_t>(v);
      return true;
    }
    return number(ec, s, "an integer");
  }
  bool on_uint64(uint64_t v, bj::string_view s, bj::error_code& ec) {
    if (where_ == Where::Root && !skip_ && member_ == Member::Dimension) {
      num_.clear();
      header.dimension = v;
      return true;
    }
    return number(ec, s, "an integer");
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    return number(ec, s, "a number");
  }
  // scalar() does not look at skip_, so it is tested here; number() makes that test itself.
  bool on_bool(bool, bj::error_code& ec) { return skip_ ? true : scalar(ec, "a boolean"); }
  bool on_null(bj::error_code& ec) { return skip_ ? true : scalar(ec, "null"); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // Where is the container being read and Member is the last root key seen. A value's meaning
  // follows from the pair: in Root the member decides which type is allowed, while inside Vectors
  // or Vector the place alone decides.
  enum class Where { Start, Root, Vectors, Vector };
  enum class Member { None, Model, Dimension, Vectors, Other };

  bool stop(bj::error_code& ec, std::string message) {
    // The first message is kept. The parser needs an error code along with the false result, and
    // finish() looks at the message before that code.
    if (error.empty()) error = std::move(message);
    ec = bj::error::syntax;  // any error stops the parser; `error` says why
    return false;
  }
  const char* member_name() const {
    switch (member_) {
      case Member::Model:
        return "model";
      case Member::Dimension:
        return "dimension";
      case Member::Vectors:
        return "vectors";
      default:
        return "member";
    }
  }
  bool wrong(bj::error_code& ec, const char* found) {
    const char* want = member_ == Member::Model       ? "a string"
                       : member_ == Member::Dimension ? "an unsigned integer"
                                                      : "an object";
    return stop(ec, fmt::format("{}: expected {}, found {}", member_name(), want, found));
  }
  // Called only when the place is not Root, so after the two tests the value must be inside a
  // vector's array.
  bool scalar_in_wrong_place(bj::error_code& ec, const char* found) {
    if (where_ == Where::Start) return stop(ec, fmt::format("expected an object, found {}", found));
    if (where_ == Where::Vectors)
      return stop(ec, fmt::format("vector {}: expected an array, found {}", id_, found));
    return stop(ec, fmt::format("vector {}: expected a number, found {}", id_, found));
  }
  bool scalar(bj::error_code& ec, const char* found) {
    if (where_ == Where::Root) return member_ == Member::Other ? true : wrong(ec, found);
    return scalar_in_wrong_place(ec, found);
  }
  bool number(bj::error_code& ec, bj::string_view last, const char* found) {
    if (skip_) return true;
    // Joins the last part to those gathered before: "0.12" at the end of one piece and "5" at the
    // start of the next give "0.125".
    num_.append(last.data(), last.size());
    std::string text = std::move(num_);
    num_.clear();
    if (where_ != Where::Vector) return scalar(ec, found);
    // Read the decimal text straight to single precision: going through double could round
    // twice and miss the value that was written.
    float f = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), f);
    // from_chars leaves f unchanged when the value is out of range, so strtod supplies it instead.
    // The text "1e+39", which append_shortest_float() writes for infinity, comes through here.
    if (r.ec != std::errc()) f = static_cast<float>(std::strtod(text.c_str(), nullptr));
    vec_.push_back(f);
    return true;
  }

  // Not owned; the sink must outlive the handler.
  const VectorSink* sink_;
  Where where_ = Where::Start;
  Member member_ = Member::None;
  int skip_ = 0;  // depth inside a container of an ignored member
  std::vector<std::string> root_keys_;
  std::string key_, str_, num_, id_;
  std::vector<float> vec_;
};

// Joins the parser to its input and turns the several ways of failing into one Result. After
// feed() returns false no more pieces may be fed, only finish() called.
class Reader {
 public:
  explicit Reader(const VectorSink& sink) : parser_(opts(), &sink) {}

  static bj::parse_options opts() {
    bj::parse_options o;
    // The expected shape nests three deep: root, vectors, array. The rest of the allowance is for
    // members that are skipped, and deeper nesting is a parse error.
    o.max_depth = 64;
    return o;
  }

  // Feeds one piece; false when reading must stop (see error()).
  bool feed(std::string_view piece, bool more) {
    size_t n = parser_.write_some(more, piece.data(), piece.size(), ec_);
    if (ec_) {
      offset_ += n;
      return false;
    }
    // The parser may stop at the end of the document with bytes of the piece left over, and only
    // white space is accepted there.
    if (!more || parser_.done()) {
      for (size_t i = n; i < piece.size(); ++i) {
        char c = piece[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
          trailing_ = true;
          return false;
        }
      }
    }
    // Counts the bytes of earlier pieces, so an error position refers to the whole input: after a
    // first piece of 1048576 bytes, a stop at byte 10 of the second is reported as 1048586.
    offset_ += piece.size();
    return true;
  }

  // The order of the tests matters. A content error also sets ec_, so its message must come first
  // or it would read as bad JSON; missing members are reported only once the document is known to
  // be complete.
  Result<EmbeddingHeader> finish() {
    auto& h = parser_.handler();
    if (!h.error.empty()) return fail(ErrorKind::Invalid, h.error);
    if (ec_)
      return fail(ErrorKind::Invalid,
                  fmt::format("invalid JSON at byte {}: {}", offset_, ec_.message()));
    if (trailing_) return fail(ErrorKind::Invalid, "invalid JSON: trailing characters");
    if (!parser_.done()) return fail(ErrorKind::Invalid, "invalid JSON: unexpected end of input");
    if (!h.has_model) return fail(ErrorKind::Invalid, "missing field `model`");
    if (!h.has_dimension) return fail(ErrorKind::Invalid, "missing field `dimension`");
    if (!h.has_vectors) return fail(ErrorKind::Invalid, "missing field `vectors`");
    return h.header;
  }

 private:
  bj::basic_parser<FileHandler> parser_;
  bj::error_code ec_;
  size_t offset_ = 0;
  bool trailing_ = false;
};

}  // namespace

// The whole text is one final piece. The result of feed() can be ignored because finish() finds
// the same failure in the stored state.
Result<EmbeddingHeader> read_embedding_text(std::string_view text, const VectorSink& sink) {
  Reader r(sink);
  r.feed(text, false);
  return r.finish();
}

// On failure, including a read error midway, the sink may already have received some vectors, and
// the caller has to discard them.
Result<EmbeddingHeader> read_embedding_file(const fs::path& path, const VectorSink& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, since later calls may overwrite it.
    int err = errno;
    return fail_os(err, fmt::format("cannot read {}: ", path.string()));
  }
  Reader r(sink);
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_os(err, fmt::format("cannot read {}: ", path.string()));
    }
    if (n == 0) {
      // The empty final piece tells the parser that no input follows, which lets it complete the
      // document or report one that was cut short.
      ok = r.feed({}, false);
      break;
    }
    if (!(ok = r.feed(std::string_view(buf.data(), static_cast<size_t>(n)), true))) break;
  }
  ::close(fd);
  return r.finish();
}

Result<EmbeddingData> parse_embedding_data(std::string_view text) {
  EmbeddingData data;
  std::unordered_set<std::string> seen;
  VectorSink sink = [&](std::string id, std::vector<float> v, std::string& err) {
    // The set takes a copy of the id because the original is moved into the result below.
    if (!seen.insert(id).second) {
      err = fmt::format("duplicate member `{}`", id);
      return false;
    }
    data.vectors.emplace_back(std::move(id), std::move(v));
    return true;
  };
  TRY(EmbeddingHeader h, read_embedding_text(text, sink));
  data.model = std::move(h.model);
  data.dimension = h.dimension;
  return data;
}

void append_shortest_float(std::string& out, float v) {
  if (std::isnan(v)) {
    // Not reachable from JSON input; written as 0 so the file stays readable.
    out += '0';
    return;
  }
  if (std::isinf(v)) {
    // A number too large for single precision reads back as infinity; keep it readable as such.
    out += v > 0 ? "1e+39" : "-1e+39";
    return;
  }
  char buf[32];
  // Gives the shortest text that reads back as the same float: 0.1f becomes "0.1", where its value
  // as a double would need 0.10000000149011612. No terminator is written, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Stops right after the "vectors" key, leaving the caller to write the object's braces and the
// root's closing one.
void append_embedding_header(std::string& out, std::string_view model, uint64_t dimension) {
  out += "{\n  \"model\": ";
  json::append_escaped(out, model);
  out += ",\n  \"dimension\": ";
  out += std::to_string(dimension);
  out += ",\n  \"vectors\": ";
}

// Writes one member without a comma or line break after it, since only the caller knows whether
// another follows. With n zero, v is not read.
void append_embedding_vector(std::string& out, std::string_view id, const float* v, size_t n) {
  out += "    ";
  json::append_escaped(out, id);
  out += ": ";
  if (n == 0) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < n; ++i) {
    out += "      ";
    append_shortest_float(out, v[i]);
    if (i + 1 < n) out += ',';
    out += '\n';
  }
  out += "    ]";
}

std::string serialize_embedding_data(const EmbeddingData& data) {
  std::string out;
  append_embedding_header(out, data.model, data.dimension);
  if (data.vectors.empty()) {
    out += "{}\n}\n";
    return out;
  }
  out += "{\n";
  for (size_t i = 0; i < data.vectors.size(); ++i) {
    const auto& [id, v] = data.vectors[i];
    append_embedding_vector(out, id, v.data(), v.size());
    // JSON allows no comma after the last member, so the last vector gets a line break alone.
    out += i + 1 < data.vectors.size() ? ",\n" : "\n";
  }
  out += "  }\n}\n";
  return out;
}

}  // namespace tavrin
