// A streaming multipart/form-data parser. Bytes are pushed in pieces of any size (a boundary may
// be split across pieces); parts are reported to a sink as they are recognised: the part's
// headers, its data in pieces, its end. Nothing but the unmatched tail of the last piece (at most
// the delimiter's length) and one part's header block are buffered.
//
// The body may start with a preamble and end with an epilogue, both ignored. A part header block
// is bounded (`max_header_bytes`), as is the number of parts (`max_parts`); exceeding either, a
// malformed header line or a broken delimiter line is an error, after which the parser accepts
// nothing more.
//
// Thread-safety: one parser belongs to one task.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrin::api {

// The boundary of a `multipart/form-data` content type; nullopt when the value is another type
// or has no usable boundary (empty, or longer than 200 bytes).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The error text the multipart reader answers for a missing or invalid boundary.
inline constexpr std::string_view kInvalidBoundary =
    "Invalid `boundary` for `multipart/form-data` request";

struct PartInfo {
  std::optional<std::string> name;      // form name from Content-Disposition
  std::optional<std::string> filename;  // `filename*` when decodable, else `filename`
  std::optional<std::string> charset;   // `charset` parameter of the part's Content-Type
  std::string content_type;             // as sent, empty when absent
};

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual void on_part_begin(const PartInfo& part) = 0;
  virtual void on_part_data(std::string_view bytes) = 0;
  virtual void on_part_end() = 0;
};

class MultipartParser {
 public:
  struct Limits {
    size_t max_header_bytes = 16 * 1024;
    size_t max_parts = 1000;
  };
  MultipartParser(std::string boundary, MultipartSink& sink, Limits limits);
  MultipartParser(std::string boundary, MultipartSink& sink)
      : MultipartParser(std::move(boundary), sink, Limits{}) {}

  // Consumes a piece of the body. After an error, or once the closing delimiter was seen, more
  // input is ignored (an error stays an error).
  Status feed(std::string_view bytes);
  // The body has ended: an error unless the closing delimiter was seen.
  Status finish();

  bool done() const { return state_ == State::Done; }
  // True while the bytes being received belong to a part's data.
  bool in_part_data() const { return state_ == State::Data; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Done, Failed };
  Status fail_with(std::string message);
  Status parse_headers(std::string_view block, PartInfo& out) const;

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartSink& sink_;
  Limits limits_;
  State state_ = State::Preamble;
  std::string buf_;  // unprocessed bytes
  size_t parts_ = 0;
  std::string error_;
};

}  // namespace tavrin::api
