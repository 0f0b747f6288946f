// The transport-independent HTTP exchange: Request (head plus a body source that is read only on
// demand), Response (a whole, in-memory answer) and BodySource, which each protocol implements
// over its own framing (HTTP/1.1 Content-Length or chunked, HTTP/2 DATA frames).
//
// Handlers never see the protocol: HTTP/1.1 and HTTP/2 requests reach the same service. Header
// names are lower case; values are as received.
//
// Thread-safety: a Request and its BodySource belong to the task that serves the request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tavrin::api {

struct Header {
  std::string name;  // lower case
  std::string value;
};

// The body of one request as the protocol delivers it. Nothing is read from the peer until the
// first read_some(), so a request refused before that never has its body read.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body; an empty view once the body has ended. The view stays valid
  // until the next call. Fails when the peer breaks off or the framing is broken.
  virtual Task<Result<std::string_view>> read_some() = 0;
  // The announced length, when the peer declared one.
  virtual std::optional<uint64_t> declared_length() const = 0;
};

// A body that is already complete (tests, and requests without a body).
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string data = {}) : data_(std::move(data)) {}
  Task<Result<std::string_view>> read_some() override;
  std::optional<uint64_t> declared_length() const override { return data_.size(); }

 private:
  std::string data_;
  bool done_ = false;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: path and query, not percent-decoded
  std::vector<Header> headers;
  BodySource* body = nullptr;        // never null while a service handles the request
  uint64_t body_limit = UINT64_MAX;  // set by the body-limit layer

  // The path of the target without the query; "/" when empty.
  std::string_view path() const;
  // The first header with this lower-case name.
  const std::string* header(std::string_view lower_name) const;
};

// An answer body produced over time (an event stream) instead of known at once. The transport
// sends the head without a length, then each piece next() yields as soon as it comes, and ends
// the body when next() yields nothing. It calls cancel() when the client has gone, after which a
// next() in progress returns nothing promptly.
//
// Thread-safety: next() is awaited by one task at a time, on a single-threaded executor or a
// strand; cancel() may be called from any thread.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual Task<std::optional<std::string>> next() = 0;
  virtual void cancel() = 0;
};

class FileBody;  // api/file_body.hpp

struct Response {
  uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  // A body shared with a cache, used instead of `body` when set (large answers are not copied).
  std::shared_ptr<const std::string> shared_body;
  // A body kept in a file, used instead of `body` when set (sent from the page cache).
  std::shared_ptr<const FileBody> file_body;
  // A body that follows the head piece by piece, used instead of `body` when set; the
  // connection stays with this answer until the stream ends.
  std::shared_ptr<StreamBody> stream;
  // Ask the transport to close the connection after this answer (HTTP/1.1 only).
  bool close = false;

  const std::string* header(std::string_view lower_name) const;
  void set_header(std::string name, std::string value);
  // The body in memory (empty when it is in a file), and the body's size wherever it is.
  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : body; }
  uint64_t body_size() const;
};

// Common answers.
Response empty_response(uint16_t status);
// A compact JSON object text with "content-type: application/json".
Response json_response(uint16_t status, std::string json_text);
Response text_response(uint16_t status, std::string text);  // text/plain; charset=utf-8
// {"error":"<message>"} with the given status.
Response error_json(uint16_t status, std::string_view message);

// The status that answers a failure of this kind; the one place the API maps kinds to codes.
// NotFound 404, Invalid 400, Io 500, Unavailable 503, TimedOut 504.
uint16_t status_for(ErrorKind kind);
// A failure answered as its bare status with an empty body.
Response failure_response(const Error& error);

// The reason phrase of a status code ("OK", "Not Found", ...); "Unknown" for others.
std::string_view reason_phrase(uint16_t status);

}  // namespace tavrin::api
