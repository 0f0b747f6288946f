/*
 * Turns the JSON text kept beside an inbox file into a SidecarMetadata record. read_sidecar
 * derives the path, loads the text, checks its encoding and hands it to parse_sidecar, which fills
 * the record member by member and returns at the first failure, so a half-filled record never gets
 * out. read_sidecar then folds a failure at any of these steps into nullopt.
 */
#include "ingest/sidecar.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace tavrin {
namespace {

// A page member: a string, or absent. Null is refused.
Status read_required_string(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = json::find(o, key);
  // An absent key leaves `out` as it was, which for a fresh record is the empty string.
  if (!v) return {};
  TRY(out, json::get_string(*v, key));
  return {};
}

// An optional member: a string, null or absent.
Status read_optional_string(const json::object& o, std::string_view key,
                            std::optional<std::string>& out) {
  const json::value* v = json::find(o, key);
  if (!v || v->is_null()) return {};
  TRY(out, json::get_string(*v, key));
  return {};
}

}  // namespace

Result<SidecarMetadata> parse_sidecar(std::string_view text) {
  TRY(json::value doc, json::parse_strict(text));
  TRY(const json::object* obj, json::get_object(doc, "sidecar"));
  const json::object& o = *obj;
  SidecarMetadata m;
  TRY_VOID(read_required_string(o, "sourceUrl", m.source_url));
  TRY_VOID(read_required_string(o, "sourceDomain", m.source_domain));
  TRY_VOID(read_required_string(o, "pageTitle", m.page_title));
  TRY_VOID(read_required_string(o, "pageUrl", m.page_url));
  TRY_VOID(read_optional_string(o, "type", m.type));
  TRY_VOID(read_optional_string(o, "mimeType", m.mime_type));
  TRY_VOID(read_optional_string(o, "originalName", m.original_name));
  // A size of 0 counts as given; absent and null both leave file_size empty.
  if (const json::value* v = json::find(o, "fileSize"); v && !v->is_null()) {
    TRY(m.file_size, json::get_uint(*v, "fileSize"));
  }
  TRY_VOID(read_optional_string(o, "metaDescription", m.meta_description));
  return m;
}

fs::path sidecar_path_for(const fs::path& file) {
  fs::path p = file;
  // Appends to the name itself; `/=` would add a path component instead.
  p += ".meta.json";
  return p;
}

std::optional<SidecarMetadata> read_sidecar(const fs::path& file) {
  auto text = read_file(sidecar_path_for(file));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto meta = parse_sidecar(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace tavrin
