/*
 * Implements the helpers on Request and Response that are shared by the protocols, and builds the
 * common answers. The builders lead into one another: error_json escapes its message and passes
 * through json_response to body_response, while failure_response keeps only the status that
 * status_for picks. Header lookups compare names byte for byte, so they depend on names being
 * stored in lower case.
 */
#include "api/http_message.hpp"

#include "api/file_body.hpp"
#include "base/json.hpp"

namespace tavrin::api {

// The first call returns all the data and later ones an empty view, which means the end. The view
// points into this object, so the body must outlive its use.
Task<Result<std::string_view>> StringBody::read_some() {
  if (done_) co_return std::string_view{};
  done_ = true;
  co_return std::string_view(data_);
}

// "/a/b?x=1" gives "/a/b", and "?x=1" gives "/". Except for that "/", the view points into target
// and is valid only while target is unchanged.
std::string_view Request::path() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  if (t.empty()) return "/";
  return t;
}

const std::string* Request::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return &h.value;
  return nullptr;
}

// A file takes precedence over the bodies in memory. A streamed body is not counted, so callers
// must check for one first.
uint64_t Response::body_size() const { return file_body ? file_body->size() : body_view().size(); }

const std::string* Response::header(std::string_view lower_name) const {
  for (const auto& h : headers)
    if (h.name == lower_name) return &h.value;
  return nullptr;
}

// Replaces the value of the first header with this name and leaves later duplicates as they are;
// adds the header when there is none.
void Response::set_header(std::string name, std::string value) {
  for (auto& h : headers) {
    if (h.name == name) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

Response empty_response(uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

namespace {
Response body_response(uint16_t status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}
}  // namespace

Response json_response(uint16_t status, std::string json_text) {
  return body_response(status, "application/json", std::move(json_text));
}

Response text_response(uint16_t status, std::string text) {
  return body_response(status, "text/plain; charset=utf-8", std::move(text));
}

Response error_json(uint16_t status, std::string_view message) {
  // No quotes are written around the message here; append_escaped supplies them.
  std::string body = "{\"error\":";
  json::append_escaped(body, message);
  body.push_back('}');
  return json_response(status, std::move(body));
}

uint16_t status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Invalid:
      return 400;
    case ErrorKind::Io:
      return 500;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::TimedOut:
      return 504;
  }
  // Reached only by a value outside the listed kinds.
  return 500;
}

// The error's message is dropped, so the client learns nothing beyond the status.
Response failure_response(const Error& error) { return empty_response(status_for(error.kind)); }

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Unknown";
}

}  // namespace tavrin::api
