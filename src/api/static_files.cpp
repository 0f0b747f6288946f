/*
 * Maps a request path to a file below the dashboard root and answers with its bytes, a redirect or
 * the index page. The path is decoded and screened first, then one blocking job does all the disk
 * work and reports a file, a folder lacking its slash, or nothing. Refused and missing paths both
 * end in the fallback.
 */
#include "api/static_files.hpp"

#include <sys/stat.h>

#include "api/percent.hpp"
#include "base/text.hpp"

namespace tavrin::api {

namespace {
struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};
// Searched from the top with a lower-cased extension, so entries must be lower case and include
// the dot.
constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

// The file a request path names below the root, or nullopt when the path must not be opened.
std::optional<fs::path> relative_file(std::string_view raw_path, bool& trailing_slash) {
  // Decoded before splitting, so encoded dots and slashes meet the same checks: "/a%2F..%2Fb"
  // becomes a, .., b and is refused.
  std::string decoded = percent_decode(raw_path);
  trailing_slash = !decoded.empty() && decoded.back() == '/';
  fs::path rel;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // "//a/./b.js" becomes a/b.js, and "/" leaves an empty path, meaning the root.
    if (seg.empty() || seg == ".") continue;
    // A parent step is refused, not resolved. A NUL would cut the name short when it is passed to
    // the system as a C string.
    if (seg == ".." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    rel /= std::string(seg);
  }
  return rel;
}

Result<std::string> read_regular_file(const fs::path& p) {
  // The type is checked before opening, so folders, pipes and devices are reported as not found.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::NotFound, "not a file");
  return read_file(p);
}

// `file` and `bytes` are filled only when `kind` is File.
struct Lookup {
  enum Kind { File, FolderWithoutSlash, Missing } kind = Missing;
  fs::path file;  // the file served, for its content type
  std::string bytes;
};

// For a folder docs, "docs" reports FolderWithoutSlash and "docs/" tries docs/index.html. A plain
// file asked for with a trailing slash is Missing, as is one that cannot be read.
Lookup look_up(const fs::path& full, bool trailing_slash) {
  Lookup out;
  std::error_code ec;
  fs::path file = full;
  if (fs::is_directory(full, ec)) {
    if (!trailing_slash) {
      out.kind = Lookup::FolderWithoutSlash;
      return out;
    }
    file = full / "index.html";
  } else if (trailing_slash) {
    return out;
  }
  auto bytes = read_regular_file(file);
  if (!bytes) return out;
  out.kind = Lookup::File;
  out.file = std::move(file);
  out.bytes = std::move(*bytes);
  return out;
}
}  // namespace

std::string_view content_type_for(const fs::path& file) {
  // Only the last extension counts: "app.js.map" is looked up as ".map" and "LOGO.PNG" as ".png".
  std::string ext = ascii_lower(file.extension().string());
  for (const auto& t : kTypes)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

Task<Response> dashboard_fallback(const Request& req, fs::path index_html) {
  std::string_view path = req.path();
  // API clients get a JSON 404 for an unknown path here, not an HTML page.
  if (path.size() > 4 && path.starts_with("/api/")) co_return error_json(404, "Not found");
  auto read = [p = std::move(index_html)] { return read_file(p); };
  auto op = blocking(std::move(read));
  Result<std::string> bytes = co_await std::move(op);
  if (!bytes) co_return empty_response(404);
  Response r;
  r.headers.push_back({"content-type", "text/html; charset=utf-8"});
  r.body = std::move(*bytes);
  co_return r;
}

Task<Response> StaticFiles::handle(const Request& req) const {
  // Other methods are turned away before the disk is touched. HEAD takes the same way as GET, body
  // included.
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = empty_response(405);
    r.headers.push_back({"allow", "GET,HEAD"});
    co_return r;
  }
  bool trailing_slash = false;
  std::optional<fs::path> rel = relative_file(req.path(), trailing_slash);
  if (rel) {
    // Appending an empty path would add a trailing separator, so the root is used as it is.
    fs::path full = rel->empty() ? root_ : root_ / *rel;
    auto look = [full, trailing_slash] { return look_up(full, trailing_slash); };
    auto op = blocking(std::move(look));
    Lookup found = co_await std::move(op);
    if (found.kind == Lookup::File) {
      Response r;
      r.headers.push_back({"content-type", std::string(content_type_for(found.file))});
      r.body = std::move(found.bytes);
      co_return r;
    }
    // With the slash, relative links in the folder's index page resolve inside that folder. The
    // path goes out still encoded and keeps its query: "/docs?x=1" becomes "/docs/?x=1".
    if (found.kind == Lookup::FolderWithoutSlash) {
      Response r = empty_response(307);
      std::string location(req.path());
      location += "/";
      std::string_view target = req.target;
      if (size_t q = target.find('?'); q != std::string_view::npos) location += target.substr(q);
      r.headers.push_back({"location", std::move(location)});
      co_return r;
    }
  }
  auto op = dashboard_fallback(req, index_);
  Response r = co_await std::move(op);
  co_return r;
}

}  // namespace tavrin::api
