/*
 * Turns pushed pieces of a form body into begin, data and end calls on a sink. Each feed() appends
 * to one buffer and runs a state machine over it until a state needs bytes that have not arrived,
 * then drops what was consumed. The states go from preamble to delimiter line to headers to data,
 * and back to the delimiter line until "--" closes the body. Callers feed the pieces in order and
 * then call finish(), which tells a complete body from a truncated one. A failure is remembered
 * and repeated by later calls.
 */
#include "api/multipart.hpp"

#include <cstring>

#include "api/header_value.hpp"
#include "base/text.hpp"

namespace tavrin::api {

namespace {
// Searches raw bytes, so NULs in file data are no obstacle. The result counts from the start of
// `hay`, not from `from`.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
  if (from >= hay.size()) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}
}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  HeaderValue hv = parse_header_value(content_type);
  auto mt = split_media_type(hv.main);
  if (!mt || mt->type != "multipart" || mt->subtype != "form-data") return std::nullopt;
  const std::string* b = hv.param("boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  for (unsigned char c : *b)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return *b;
}

MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink, Limits limits)
    : delimiter_("\r\n--" + boundary), sink_(sink), limits_(limits) {
  // The first delimiter may open the body without a preceding line break.
  buf_ = "\r\n";
}

// Clearing buf_ invalidates the views feed() holds into it, so feed() must return at once after
// calling this.
Status MultipartParser::fail_with(std::string message) {
  state_ = State::Failed;
  error_ = std::move(message);
  buf_.clear();
  return fail(ErrorKind::Invalid, error_);
}

Status MultipartParser::parse_headers(std::string_view block, PartInfo& out) const {
  // `block` holds header lines each ending in CRLF (possibly none).
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    if (eol == std::string_view::npos) return fail(ErrorKind::Invalid, "malformed part header");
    std::string_view line = block.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(ErrorKind::Invalid, "malformed part header");
    std::string_view name = line.substr(0, colon);
    // Refusing blanks in the name rules out "Name : x" as well as continuation lines that start
    // with a space; one without a colon already failed above.
    for (char c : name)
      if (c == ' ' || c == '\t') return fail(ErrorKind::Invalid, "malformed part header");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (ascii_iequals(name, "content-disposition")) {
      HeaderValue hv = parse_header_value(value);
      if (const std::string* n = hv.param("name")) out.name = *n;
      if (const std::string* f = hv.param("filename")) out.filename = *f;
      // Looked up after `filename` so that a decodable extended name replaces it; if decoding
      // fails, the plain name stays.
      if (const std::string* f = hv.param("filename*")) {
        if (auto decoded = decode_ext_value(*f)) out.filename = std::move(*decoded);
      }
    } else if (ascii_iequals(name, "content-type")) {
      out.content_type = std::string(value);
      HeaderValue hv = parse_header_value(value);
      if (const std::string* cs = hv.param("charset")) out.charset = *cs;
    }
  }
  return {};
}

// The sink gets views into buf_, which is erased or cleared before this returns, so it must copy
// what it wants to keep.
Status MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::Failed) return fail(ErrorKind::Invalid, error_);
  if (state_ == State::Done) return {};
  buf_.append(bytes);
  size_t pos = 0;  // first unprocessed byte of buf_
  std::string_view view = buf_;
  bool progress = true;
  while (progress) {
    progress = false;
    switch (state_) {
      case State::Preamble:
      case State::Data: {
        size_t at = find_bytes(view, delimiter_, pos);
        if (at == std::string_view::npos) {
          // Keep what could still be the start of a delimiter.
          size_t keep = std::min(view.size() - pos, delimiter_.size() - 1);
          // With boundary "X" the delimiter is 5 bytes, so up to 4 are held back: "hello\r\n"
          // emits "hel" and keeps "lo\r\n", in case "--X" comes next. In the preamble the same
          // bytes are dropped instead of emitted.
          size_t emit_end = view.size() - keep;
          if (state_ == State::Data && emit_end > pos)
            sink_.on_part_data(view.substr(pos, emit_end - pos));
          pos = emit_end;
          break;
        }
        if (state_ == State::Data) {
          // An empty part has its delimiter right at pos, so the sink sees begin and end with no
          // data call between.
          if (at > pos) sink_.on_part_data(view.substr(pos, at - pos));
          sink_.on_part_end();
        }
        pos = at + delimiter_.size();
        state_ = State::AfterDelimiter;
        progress = true;
        break;
      }
      case State::AfterDelimiter: {
        // "--" closes the body; otherwise optional padding, then CRLF opens a part.
        if (view.size() - pos < 2) break;
        if (view.substr(pos, 2) == "--") {
          state_ = State::Done;
          // Whatever follows the closing "--" in this piece is epilogue and goes with the buffer.
          buf_.clear();
          return {};
        }
        // Padding is scanned with a separate index so that pos stays put when the CRLF is still to
        // come; the next feed() scans it again. The cap of 64 keeps endless padding from growing
        // the buffer.
        size_t p = pos;
        while (p < view.size() && (view[p] == ' ' || view[p] == '\t')) ++p;
        if (p - pos > 64) return fail_with("malformed delimiter line");
        if (view.size() - p < 2) break;
        if (view.substr(p, 2) != "\r\n") return fail_with("malformed delimiter line");
        pos = p + 2;
        // Counted before the headers are read, so with a limit of 1000 the 1001st part fails
        // without reaching the sink.
        if (++parts_ > limits_.max_parts) return fail_with("too many parts");
        state_ = State::Headers;
        progress = true;
        break;
      }
      case State::Headers: {
        // An empty header block is a bare CRLF; otherwise the block ends at CRLFCRLF.
        std::string_view rest = view.substr(pos);
        size_t block_len;
        if (rest.starts_with("\r\n")) {
          block_len = 0;
        } else {
          size_t end = rest.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            // A block within the limit ends with its CRLFCRLF by byte limit + 2; until then the
            // terminator may still be arriving, so the answer does not depend on the pieces.
            if (rest.size() >= limits_.max_header_bytes + 2)
              return fail_with("part headers too large");
            break;
          }
          // The block keeps the CRLF of its last line, as parse_headers() expects. For "A:
          // b\r\n\r\n", end is 4 and block_len 6; pos then moves 8 bytes, past the blank line. A
          // bare CRLF gives 0 and moves 2.
          block_len = end + 2;
        }
        if (block_len > limits_.max_header_bytes) return fail_with("part headers too large");
        PartInfo info;
        if (auto st = parse_headers(rest.substr(0, block_len), info); !st)
          return fail_with(st.error().message);
        pos += block_len + 2;
        state_ = State::Data;
        // Called after the whole block has parsed, so a malformed header never opens a part.
        // `info` is a local, so the sink must copy the fields it needs.
        sink_.on_part_begin(info);
        progress = true;
        break;
      }
      case State::Done:
      case State::Failed:
        break;
    }
  }
  buf_.erase(0, pos);
  return {};
}

// When the body stops inside a part's data, this fails without calling on_part_end(), so the sink
// cannot count on an end for each begin.
Status MultipartParser::finish() {
  if (state_ == State::Failed) return fail(ErrorKind::Invalid, error_);
  if (state_ == State::Done) return {};
  return fail_with("incomplete multipart body");
}

}  // namespace tavrin::api
