// CachedBody: an answer body kept for repeated requests, with a strong entity tag and its gzip
// form, made on first demand. answer_cached() turns a GET or HEAD into 304 when the request's
// If-None-Match names the current tag, otherwise into 200 with the body, gzip-encoded when the
// client accepts gzip and the body is large enough to gain from it. Each form has its own tag
// (the gzip form's ends in "-gzip"), as a strong tag stands for exact bytes. Given a directory,
// forms of at least kFileBodyMinimum bytes are kept in unnamed files there (FileBody) rather than
// in memory; a form that cannot be written there stays in memory.
//
// Thread-safety: immutable once made, except for the gzip form, which is made once (call_once);
// every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/file_body.hpp"
#include "api/http_message.hpp"

namespace tavrin::api {

// Bodies smaller than this are always sent as they are: compressing them gains next to nothing.
inline constexpr size_t kGzipMinimum = 1024;
// Forms smaller than this stay in memory even when a directory for files is given.
inline constexpr size_t kFileBodyMinimum = 1 << 20;

// One form of a cached body: in memory or in a file.
struct BodyForm {
  std::shared_ptr<const std::string> memory;
  std::shared_ptr<const FileBody> file;

  uint64_t size() const { return file ? file->size() : memory->size(); }
  // The bytes; nullopt when a file form cannot be read back.
  std::optional<std::string> bytes() const;
  // Sets the response's body to this form.
  void attach(Response& r) const;
};

class CachedBody {
 public:
  // `tag` is the entity tag's opaque text without quotes; it must change whenever the body does.
  // `file_dir`: where large forms are kept in files (empty: always in memory).
  CachedBody(std::shared_ptr<const std::string> body, std::string tag, std::string content_type,
             const fs::path& file_dir = {});

  const BodyForm& body() const { return body_; }
  const std::string& etag() const { return etag_; }            // "\"<tag>\""
  const std::string& gzip_etag() const { return gzip_etag_; }  // "\"<tag>-gzip\""
  bool compressible() const { return body_.size() >= kGzipMinimum; }
  // The gzip form; null when it could not be made (the body kept in a file could not be read
  // back). Blocking: the first call compresses the body (on a blocking thread).
  const BodyForm* gzip() const;
  bool gzip_ready() const { return gzip_ready_.load(std::memory_order_acquire); }
  const std::string& content_type() const { return content_type_; }

 private:
  BodyForm body_;
  std::string etag_, gzip_etag_, content_type_;
  fs::path file_dir_;
  mutable std::once_flag gzip_once_;
  mutable std::optional<BodyForm> gzip_;
  mutable std::atomic<bool> gzip_ready_{false};
};

// The gzip member (RFC 1952) holding `bytes`.
std::string gzip_compress(std::string_view bytes);

// True when an Accept-Encoding value accepts gzip: the coding gzip, x-gzip or * with a weight
// above 0, unless gzip itself is given weight 0. False when the header is absent.
bool accepts_gzip(const std::string* accept_encoding);

// True when an If-None-Match value matches `etag` by weak comparison, or is "*".
bool none_match(const std::string* if_none_match, std::string_view etag);

// True when the answer to `req` is the gzip form and it is not made yet: call gzip() on a
// blocking thread before answer_cached().
bool gzip_pending(const Request& req, const CachedBody& body);

// 304 with the tag, or 200 with the body in the form the request accepts, its tag and
// `vary: accept-encoding`. REQUIRES: !gzip_pending(req, body).
Response answer_cached(const Request& req, const CachedBody& body);

}  // namespace tavrin::api
