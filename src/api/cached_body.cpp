/*
 * Answers conditional GETs from a body held in a plain and a gzip form. A caller first asks
 * gzip_pending(), runs gzip() on a blocking thread if told to, then calls answer_cached(). Both
 * decisions go through use_gzip(), so they follow the same rule. The gzip form is published
 * through gzip_ready_, which is also set when the form could not be made, so that requests then
 * settle on the plain one.
 */
#include "api/cached_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "base/text.hpp"

namespace tavrin::api {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(item) for each comma-separated item of a header value, trimmed, empty ones skipped.
template <class F>
void for_each_item(std::string_view value, F fn) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) fn(item);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the last item
    // would repeat for ever.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The weight of an Accept-Encoding item's parameters: 1 without q, 0 for q=0 (0.0, 0.00, ...).
bool weight_is_zero(std::string_view params) {
  size_t at = 0;
  while (at < params.size()) {
    size_t semi = params.find(';', at);
    std::string_view p = trim(params.substr(at, semi == std::string_view::npos ? semi : semi - at));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view q = trim(p.substr(2));
      // An empty q value is not zero. "0.000" is, while the 5 in "0.5" clears the flag.
      bool zero = !q.empty();
      for (char c : q)
        if (c != '0' && c != '.') zero = false;
      return zero;
    }
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  return false;
}

}  // namespace

namespace {

BodyForm form_of(std::shared_ptr<const std::string> bytes, const fs::path& file_dir) {
  BodyForm form;
  if (!file_dir.empty() && bytes->size() >= kFileBodyMinimum)
    form.file = FileBody::create(file_dir, *bytes);
  // The fallback for a small body, a missing directory or a file that could not be made. One of
  // the two members is thus set, which size(), bytes() and attach() rely on when they test only
  // file.
  if (!form.file) form.memory = std::move(bytes);
  return form;
}

}  // namespace

std::optional<std::string> BodyForm::bytes() const {
  if (file) return file->read_all();
  return *memory;
}

void BodyForm::attach(Response& r) const {
  if (file)
    r.file_body = file;
  else
    r.shared_body = memory;
}

CachedBody::CachedBody(std::shared_ptr<const std::string> body, std::string tag,
                       std::string content_type, const fs::path& file_dir)
    : body_(form_of(std::move(body), file_dir)),
      etag_("\"" + tag + "\""),
      gzip_etag_("\"" + tag + "-gzip\""),
      content_type_(std::move(content_type)),
      file_dir_(file_dir) {}

const BodyForm* CachedBody::gzip() const {
  // Concurrent first callers wait here for one compression. If it throws, the flag stays unset and
  // a later call tries again.
  std::call_once(gzip_once_, [this] {
    std::optional<std::string> from_file;
    if (body_.file) from_file = body_.file->read_all();
    if (!body_.file || from_file) {
      std::string_view plain = body_.file ? std::string_view(*from_file) : *body_.memory;
      auto packed = std::make_shared<const std::string>(gzip_compress(plain));
      // Frees the plain copy before the packed form is stored. The view plain points into it and
      // must not be used from here on.
      from_file.reset();
      gzip_ = form_of(std::move(packed), file_dir_);
    }
    // Reached even when gzip_ stayed empty. The release pairs with the acquire in gzip_ready(), so
    // a thread that sees true also sees the finished gzip_.
    gzip_ready_.store(true, std::memory_order_release);
  });
  return gzip_ ? &*gzip_ : nullptr;
}

std::string gzip_compress(std::string_view bytes) {
  z_stream z{};
  // Level 1: a catalog answer is compressed once per catalog version, and at the sizes large
  // libraries reach the faster levels cost a fraction of the time for a few per cent of size.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // deflateBound gives an upper bound for the packed size, so the output is allocated once and cut
  // to its real length at the end.
  out.resize(deflateBound(&z, bytes.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // deflate's counters are 32-bit: feed and drain in pieces.
  size_t in_left = bytes.size(), out_left = out.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    uInt in_step = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    uInt out_step = static_cast<uInt>(std::min<size_t>(out_left, 1u << 30));
    z.avail_in = in_step;
    z.avail_out = out_step;
    // Z_FINISH may go only with the piece that holds all remaining input. If 2.5 GiB is taken in
    // full steps, the first two of 1 GiB use Z_NO_FLUSH and the third finishes; empty input
    // finishes at once.
    bool last = in_step == in_left;
    rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) break;
    // avail_in and avail_out now hold what deflate left unused, so only the part it really used is
    // subtracted. It moves next_in and next_out itself.
    in_left -= in_step - z.avail_in;
    out_left -= out_step - z.avail_out;
    // With no output room left another call could make no progress; leaving the loop here leads to
    // the throw below.
    if (rc == Z_BUF_ERROR && out_left == 0) break;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(out.size() - out_left);
  return out;
}

bool accepts_gzip(const std::string* accept_encoding) {
  if (!accept_encoding) return false;
  bool gzip = false, gzip_refused = false, any = false;
  for_each_item(*accept_encoding, [&](std::string_view item) {
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    bool zero = semi != std::string_view::npos && weight_is_zero(item.substr(semi + 1));
    if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) {
      if (zero)
        gzip_refused = true;
      else
        gzip = true;
    } else if (coding == "*" && !zero) {
      any = true;
    }
  });
  // "gzip;q=0, *" sets any and gzip_refused and gives false; "gzip, *;q=0" gives true.
  return gzip || (any && !gzip_refused);
}

bool none_match(const std::string* if_none_match, std::string_view etag) {
  if (!if_none_match) return false;
  bool match = false;
  for_each_item(*if_none_match, [&](std::string_view tag) {
    if (tag == "*") match = true;
    if (tag.size() > 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag) match = true;
  });
  return match;
}

namespace {
// gzip() is called only after gzip_ready(), so it returns the stored result and does not compress
// on the caller's thread.
bool use_gzip(const Request& req, const CachedBody& body) {
  // A gzip form that could not be made leaves the plain one.
  if (body.gzip_ready() && !body.gzip()) return false;
  return body.compressible() && accepts_gzip(req.header("accept-encoding"));
}
}  // namespace

bool gzip_pending(const Request& req, const CachedBody& body) {
  return use_gzip(req, body) && !body.gzip_ready();
}

Response answer_cached(const Request& req, const CachedBody& body) {
  bool gzip = use_gzip(req, body);
  // The tag follows the chosen form: a client that holds the plain tag but now gets gzip is sent
  // 200, not 304.
  const std::string& etag = gzip ? body.gzip_etag() : body.etag();
  Response r;
  if (none_match(req.header("if-none-match"), etag)) {
    r.status = 304;
  } else {
    r.status = 200;
    r.headers.push_back({"content-type", body.content_type()});
    if (gzip) r.headers.push_back({"content-encoding", "gzip"});
    (gzip ? *body.gzip() : body.body()).attach(r);
  }
  r.headers.push_back({"etag", etag});
  // Depends on size, not on the form chosen here, because a plain answer of a large body also
  // varies with the request's header.
  if (body.compressible()) r.headers.push_back({"vary", "accept-encoding"});
  return r;
}

}  // namespace tavrin::api
