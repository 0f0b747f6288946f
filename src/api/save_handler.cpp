// POST /api/save: a page-capture client's item and its page metadata, written into the inbox for
// the watcher to take in. Nothing is processed here.
#include <unistd.h>

#include <array>
#include <boost/json/parse.hpp>

#include "api/body_reader.hpp"
#include "api/charset.hpp"
#include "api/handlers.hpp"
#include "api/multipart.hpp"
#include "api/upload_spool.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "library/layout.hpp"

namespace tavrin::api {

namespace {

// Every type the inbox takes in: pictures a phone or camera writes (HEIC/HEIF, TIFF, BMP) and
// QuickTime, Matroska and AVI clips included, so that what the library can take it can be given.
constexpr std::array<std::string_view, 18> kAcceptedExtensions = {
    "jpg", "jpeg", "png",  "gif",  "webp", "avif", "svg", "mp4", "webm",
    "mov", "pdf",  "heic", "heif", "tif",  "tiff", "bmp", "mkv", "avi"};

constexpr std::array<std::string_view, 9> kMetadataKeys = {
    "sourceUrl", "sourceDomain", "pageTitle", "pageUrl",        "type",
    "mimeType",  "originalName", "fileSize",  "metaDescription"};

std::string extension_of(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  std::string_view ext = dot == std::string::npos ? std::string_view(file_name)
                                                  : std::string_view(file_name).substr(dot + 1);
  return unicode_lower(utf8_lossy(ext));
}

bool accepted(std::string_view ext) {
  for (auto e : kAcceptedExtensions)
    if (e == ext) return true;
  return false;
}

// Gathers the parts the endpoint reads; other parts pass by unread. The file's bytes are only
// held until the route hands them to the upload spool (take_file_bytes()); when the same form
// carries several file parts, the last one is the file.
class SaveParts final : public MultipartSink {
 public:
  enum class Kind { File, Metadata, Other };

  void on_part_begin(const PartInfo& part) override {
    kind_ = Kind::Other;
    if (part.name == "file") {
      kind_ = Kind::File;
      if (part.filename) file_name = *part.filename;
      ++file_part;
      file_size = 0;
      file_bytes_.clear();
      // A file of a type that is refused is counted but never written.
      keep_file_ = accepted(extension_of(file_name));
    } else if (part.name == "metadata") {
      kind_ = Kind::Metadata;
      charset_ = part.charset.value_or("");
      current_.clear();
    }
  }
  void on_part_data(std::string_view bytes) override {
    if (refused) return;
    if (kind_ == Kind::File) {
      file_size += bytes.size();
      if (keep_file_) file_bytes_.append(bytes);
    } else if (kind_ == Kind::Metadata) {
      current_.append(bytes);
    }
  }
  void on_part_end() override {
    if (kind_ == Kind::Metadata) take_metadata();
    current_.clear();
    kind_ = Kind::Other;
  }

  // True while the bytes arriving belong to a part this endpoint reads.
  bool reading_wanted_part(const MultipartParser& p) const {
    return p.in_part_data() && kind_ != Kind::Other;
  }

  // The file's bytes received since the last call.
  size_t held_file_bytes() const { return file_bytes_.size(); }
  std::string take_file_bytes() { return std::exchange(file_bytes_, {}); }

  std::string file_name = "asset.bin";
  uint64_t file_part = 0;  // counts the file parts begun
  uint64_t file_size = 0;  // bytes of the last file part
  json::object metadata;
  bool refused = false;  // the metadata was not a JSON object

 private:
  void take_metadata() {
    std::string text = decode_text(current_, charset_);
    boost::system::error_code ec;
    json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) {
      refused = true;
      return;
    }
    for (auto key : kMetadataKeys) {
      if (const json::value* m = json::find(v.get_object(), key)) metadata[key] = *m;
    }
  }

  Kind kind_ = Kind::Other;
  bool keep_file_ = false;
  std::string charset_;
  std::string current_;
  std::string file_bytes_;
};

// Puts the spooled item in place with its sidecar so that the watcher never sees either
// half-written: the item was written whole under a hidden temporary name (never taken in), then
// the sidecar is written and renamed into place, then the item. A save cut off by a crash leaves
// only temporaries, which recovery removes at the next start — or finishes, when the sidecar was
// already in place, since the item was then complete. The item appears with its sidecar already
// beside it.
//
// 0 on success; 500 when the item could not be put in place (nothing is left of it) or the
// sidecar could not be written (the item is put in place without it).
int place_into_inbox(const fs::path& inbox, UploadSpool& spool, const std::string& sidecar) {
  const std::string& name = spool.name();
  int status = 0;
  const std::string meta_name = name + ".meta.json";
  if (!sidecar.empty()) {
    const fs::path meta_temp = inbox / LibraryLayout::upload_temp_name(meta_name);
    if (!write_file(meta_temp, sidecar) ||
        ::rename(meta_temp.c_str(), (inbox / meta_name).c_str()) != 0) {
      ::unlink(meta_temp.c_str());
      status = 500;
    }
  }
  if (!spool.place()) {
    ::unlink((inbox / meta_name).c_str());
    return 500;
  }
  return status;
}

// Hands what the parts hold of the file to the spool, on a blocking thread; a new file part
// starts the spool's file again.
Task<Status> spool_file_bytes(SaveParts& parts, UploadSpool& spool, uint64_t& spooled_part,
                              const std::string& id) {
  std::string bytes = parts.take_file_bytes();
  const bool restart = spooled_part != parts.file_part;
  spooled_part = parts.file_part;
  std::string name = id + "." + extension_of(parts.file_name);
  auto write = [&spool, restart, name = std::move(name), bytes = std::move(bytes)]() -> Status {
    if (restart) {
      Status started = spool.restart(name);
      if (!started) return started;
    }
    return spool.append(bytes);
  };
  auto op = blocking(std::move(write));
  Status written = co_await std::move(op);
  co_return written;
}

// The file's bytes are written out whenever this much has gathered.
constexpr size_t kSpoolChunk = 256 * 1024;

}  // namespace

Task<Response> save(const ApiContext& ctx, Request& req) {
  const std::string* content_type = req.header("content-type");
  std::optional<std::string> boundary;
  if (content_type) boundary = multipart_boundary(*content_type);
  if (!boundary) co_return text_response(400, std::string(kInvalidBoundary));

  std::string root;
  {
    auto op = ctx.state->config.read();
    auto config = co_await std::move(op);
    root = config->root_path;
  }

  const fs::path inbox = LibraryLayout(root).inbox();
  const std::string id = uuid_v4();
  SaveParts parts;
  UploadSpool spool(inbox);
  uint64_t spooled_part = 0;
  MultipartParser parser(std::move(*boundary), parts);
  BodyReader reader(req);
  for (;;) {
    auto op = reader.next();
    Result<std::string_view> piece = co_await std::move(op);
    if (!piece) {
      // A read error inside a part being read refuses the request; anywhere else it only ends
      // the parts, and what was gathered so far is used.
      if (parts.reading_wanted_part(parser)) co_return empty_response(400);
      break;
    }
    if (piece->empty()) {
      bool inside = parts.reading_wanted_part(parser);
      if (!parser.finish() && inside) co_return empty_response(400);
      break;
    }
    Status st = parser.feed(*piece);
    if (parts.refused) co_return empty_response(400);
    if (parts.held_file_bytes() >= kSpoolChunk) {
      auto spool_op = spool_file_bytes(parts, spool, spooled_part, id);
      Status spooled = co_await std::move(spool_op);
      if (!spooled) co_return empty_response(500);
    }
    if (!st || parser.done()) break;
  }

  if (parts.file_size == 0) co_return error_json(200, "No file provided");
  std::string ext = extension_of(parts.file_name);
  if (!accepted(ext)) co_return error_json(200, "File type ." + ext + " is not allowed");
  if (parts.held_file_bytes() > 0 || spooled_part != parts.file_part) {
    auto spool_op = spool_file_bytes(parts, spool, spooled_part, id);
    Status spooled = co_await std::move(spool_op);
    if (!spooled) co_return empty_response(500);
  }

  std::string sidecar;
  if (!parts.metadata.empty()) sidecar = json::to_pretty(parts.metadata, true) + "\n";
  auto place = [inbox, &spool, sidecar = std::move(sidecar)] {
    return place_into_inbox(inbox, spool, sidecar);
  };
  auto op = blocking(std::move(place));
  int failed = co_await std::move(op);
  if (failed) co_return empty_response(500);

  std::string body = "{\"id\":";
  json::append_escaped(body, id);
  body += ",\"success\":true}";
  co_return json_response(200, std::move(body));
}

}  // namespace tavrin::api
