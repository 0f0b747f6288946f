// The text of catalog.json, written straight into a byte buffer: the same bytes json::Writer's
// pretty form gives for a Catalog (members in record order, two-space indentation, absent values
// as null, only the quotation mark, the reverse solidus and control characters escaped), without
// its per-value bookkeeping. An asset's text can be made alone and kept, so that a catalog whose
// assets are already written out is put together by joining the pieces (catalog_text_parts).
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/asset.hpp"

namespace tavrin {

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

// Appends one asset as it stands inside the catalog file's `assets` array: a line feed, then
// from its opening brace (indented by four spaces) to its closing brace; no separator.
void append_asset_text(std::string& out, const Asset& a);
std::string asset_text(const Asset& a);

// The catalog file around its assets: catalog_text_head, then the asset texts separated by
// kCatalogTextSeparator, then catalog_text_tail. Joined they are serialize_catalog's bytes.
std::string catalog_text_head(uint32_t version);
inline constexpr std::string_view kCatalogTextSeparator = ",";
std::string_view catalog_text_tail(bool no_assets);

// Where one asset's text lies in a catalog file.
struct TextSpan {
  uint64_t at = 0;
  uint64_t size = 0;
};

// Checks, record by record as a parser reads them, that a catalog file's text is exactly what
// serialize_catalog gives for its records, and notes where each record's text lies. Run while
// parsing, each record is serialised again while it and its text are still in the cache, into
// one scratch buffer (nothing is allocated per record).
class CatalogTextCheck {
 public:
  explicit CatalogTextCheck(std::string_view text);
  // The next record of the catalog.
  void add(const Asset& asset);
  // Where each record's text lies when the whole text matched a catalog of this `version` and
  // the records given; nullopt otherwise (a file written by hand or by another program).
  std::optional<std::vector<TextSpan>> finish(uint32_t version);

 private:
  std::string_view text_;
  std::optional<uint32_t> version_;  // as the text's head gives it; nullopt: not this form
  size_t at_ = 0;                    // where the next record's separator or text begins
  bool matches_ = true;
  std::string scratch_;
  std::vector<TextSpan> spans_;
};

}  // namespace tavrin
