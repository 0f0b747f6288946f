// The dashboard's static files and its fallback.
//
// StaticFiles serves files below a root folder for GET and HEAD: the content type comes from the
// extension, a folder serves its index.html (a folder path without a trailing slash is redirected
// to the one with it), and a path with a `..` component, a NUL or a backslash is never opened.
// Other methods get 405. A file that is not there goes to the dashboard fallback: under "/api/"
// a JSON 404, elsewhere the dashboard's index.html (read anew on every request) so that the
// dashboard's own client-side routes load directly.
//
// Thread-safety: immutable after construction; handle() may run concurrently.
#pragma once

#include <string_view>

#include "api/http_message.hpp"
#include "base/fs.hpp"

namespace tavrin::api {

// "text/html; charset=utf-8", "application/javascript", ... ; "application/octet-stream" when
// the extension is not known.
std::string_view content_type_for(const fs::path& file);

// The answer to a request no route and no dashboard file matched.
Task<Response> dashboard_fallback(const Request& req, fs::path index_html);

class StaticFiles {
 public:
  explicit StaticFiles(fs::path root) : root_(std::move(root)), index_(root_ / "index.html") {}
  Task<Response> handle(const Request& req) const;

 private:
  fs::path root_;
  fs::path index_;
};

}  // namespace tavrin::api
