/*
 * Turns jobs and outcomes into bytes and back. Out appends fields to a string and In takes them
 * off the front of a view, with no names or tags between them, so each encoder and its decoder
 * must keep the same field order. An outcome begins with a flag byte telling which optional fields
 * follow. The decoders refuse input that is too short, out of range or longer than its fields.
 */
#include "ingest/media_job.hpp"

#include <cstring>

namespace tavrin {
namespace {

// Little wire helpers: integers little-endian, strings as a u32 length and the bytes.
class Out {
 public:
  void u8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    // Lowest byte first: 0x0102 is written as 02 01 00 00.
    for (int i = 0; i < 4; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void str(std::string_view v) {
    u32(static_cast<uint32_t>(v.size()));
    s_.append(v);
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// Reads from bytes it does not own, which must outlive it. A reader returns false when too few
// bytes are left; a failed str() may already have consumed its length, so decoding must stop
// there.
class In {
 public:
  explicit In(std::string_view s) : s_(s) {}
  bool u8(uint8_t& v) {
    if (s_.empty()) return false;
    v = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t& v) {
    if (s_.size() < 4) return false;
    v = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0xff would otherwise
    // widen to 0xffffffff and spoil the higher bytes.
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(s_[i])) << (8 * i);
    s_.remove_prefix(4);
    return true;
  }
  bool str(std::string& v) {
    uint32_t n = 0;
    // The length is compared with the bytes left before anything is copied, so a damaged length
    // cannot cause a huge allocation.
    if (!u32(n) || s_.size() < n) return false;
    v.assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace

std::string encode_media_job(const MediaJob& job) {
  Out o;
  o.u8(static_cast<uint8_t>(job.type));
  o.u8(job.website ? 1 : 0);
  o.u8(job.text_only ? 1 : 0);
  o.u8(job.hashes_only ? 1 : 0);
  o.str(job.source.native());
  o.str(job.thumbnails_dir.native());
  o.str(job.id);
  return o.take();
}

Result<MediaJob> decode_media_job(std::string_view bytes) {
  In in(bytes);
  MediaJob job;
  uint8_t type = 0, website = 0, text_only = 0, hashes_only = 0;
  std::string source, thumbs;
  // The chain reads the fields in encoding order and stops at the first failure. The type is
  // checked before it is cast to the enum; a type numbered above Vector would need this bound
  // raised.
  if (!in.u8(type) || type > static_cast<uint8_t>(AssetType::Vector) || !in.u8(website) ||
      website > 1 || !in.u8(text_only) || text_only > 1 || !in.u8(hashes_only) || hashes_only > 1 ||
      !in.str(source) || !in.str(thumbs) || !in.str(job.id) || !in.done())
    return fail(ErrorKind::Invalid, "malformed media job");
  job.type = static_cast<AssetType>(type);
  job.website = website == 1;
  job.text_only = text_only == 1;
  job.hashes_only = hashes_only == 1;
  job.source = std::move(source);
  job.thumbnails_dir = std::move(thumbs);
  return job;
}

std::string encode_media_outcome(const MediaOutcome& r) {
  Out o;
  // One bit for each optional field, plus one for thumbnail_written. With width, height and a
  // 64-digit content hash the flags are 1 + 2 + 32 = 35, and the record takes 1 + 4 + 4 + 4 + 64 =
  // 77 bytes.
  uint8_t flags = (r.width ? 1 : 0) | (r.height ? 2 : 0) | (r.palette ? 4 : 0) |
                  (r.thumbnail_written ? 8 : 0) | (r.pdf_text ? 16 : 0) |
                  (r.content_hash ? 32 : 0) | (r.perceptual_hash ? 64 : 0);
  o.u8(flags);
  if (r.width) o.u32(*r.width);
  if (r.height) o.u32(*r.height);
  if (r.palette) {
    o.u32(static_cast<uint32_t>(r.palette->size()));
    for (const auto& c : *r.palette) o.str(c);
  }
  if (r.pdf_text) {
    o.str(r.pdf_text->title);
    o.str(r.pdf_text->text);
  }
  if (r.content_hash) o.str(*r.content_hash);
  if (r.perceptual_hash) {
    // Sent as two halves, the low one first; the decoder joins them in that order.
    o.u32(static_cast<uint32_t>(*r.perceptual_hash));
    o.u32(static_cast<uint32_t>(*r.perceptual_hash >> 32));
  }
  return o.take();
}

Result<MediaOutcome> decode_media_outcome(std::string_view bytes) {
  In in(bytes);
  MediaOutcome r;
  uint8_t flags = 0;
  // Seven bits are in use, so a value above 127 has a bit with no meaning here.
  if (!in.u8(flags) || flags > 127) return fail(ErrorKind::Invalid, "malformed media outcome");
  uint32_t v = 0;
  if (flags & 1) {
    if (!in.u32(v)) return fail(ErrorKind::Invalid, "malformed media outcome");
    r.width = v;
  }
  if (flags & 2) {
    if (!in.u32(v)) return fail(ErrorKind::Invalid, "malformed media outcome");
    r.height = v;
  }
  if (flags & 4) {
    uint32_t n = 0;
    // A palette is short; a huge count can only come from a damaged reply.
    if (!in.u32(n) || n > 4096) return fail(ErrorKind::Invalid, "malformed media outcome");
    // Created before the loop, so a palette sent with a count of 0 comes back as present but
    // empty, not absent.
    r.palette.emplace();
    for (uint32_t i = 0; i < n; ++i) {
      std::string c;
      if (!in.str(c)) return fail(ErrorKind::Invalid, "malformed media outcome");
      r.palette->push_back(std::move(c));
    }
  }
  // Carried by its flag alone; no bytes follow for it.
  r.thumbnail_written = (flags & 8) != 0;
  if (flags & 16) {
    r.pdf_text.emplace();
    if (!in.str(r.pdf_text->title) || !in.str(r.pdf_text->text))
      return fail(ErrorKind::Invalid, "malformed media outcome");
  }
  if (flags & 32) {
    r.content_hash.emplace();
    if (!in.str(*r.content_hash)) return fail(ErrorKind::Invalid, "malformed media outcome");
  }
  if (flags & 64) {
    uint32_t lo = 0, hi = 0;
    if (!in.u32(lo) || !in.u32(hi)) return fail(ErrorKind::Invalid, "malformed media outcome");
    // hi is widened before the shift, because shifting a 32-bit value by 32 is undefined.
    r.perceptual_hash = uint64_t{hi} << 32 | lo;
  }
  if (!in.done()) return fail(ErrorKind::Invalid, "malformed media outcome");
  return r;
}

}  // namespace tavrin
