// BodyReader: reads a request body through the server's size limit. Every reader of request
// bodies (the JSON reader, the multipart reader) goes through it, so no handler can take more
// than the limit from a client.
//
// Thread-safety: belongs to the task that serves the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http_message.hpp"

namespace tavrin::api {

// The message of the error a read reports once the body passes the limit.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// The answer to a body above the limit: 413, "Failed to buffer the request body: length limit
// exceeded" as plain text.
Response length_limit_response();

// True when the request announces a body longer than its limit; such a request is answered with
// length_limit_response() before anything reads the body.
bool declares_too_long_body(const Request& req);

class BodyReader {
 public:
  explicit BodyReader(const Request& req) : src_(req.body), limit_(req.body_limit) {}

  // The next piece; an empty view at the end of the body. Bytes up to the limit are delivered;
  // the read that would pass it fails with kLengthLimitExceeded.
  Task<Result<std::string_view>> next();
  // The whole body. A declared length above the limit fails at once, without reading.
  Task<Result<std::string>> read_all();

  bool limit_exceeded() const { return exceeded_; }

 private:
  BodySource* src_;
  uint64_t limit_;
  uint64_t seen_ = 0;
  bool exceeded_ = false;
};

}  // namespace tavrin::api
