// Reads catalog.json straight into Catalog records with Boost.JSON's SAX parser: no DOM is built,
// which makes reading (done on every catalog operation) several times faster. The rules are
// those of catalog_from_json/asset_from_json: a member given twice anywhere, a wrong type, an
// out-of-range or fractional integer, an unknown asset type or a missing required member makes
// the whole document unreadable; unknown members are skipped whatever they hold.
#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <functional>
#include <iterator>

#include "base/json.hpp"
#include "library/asset.hpp"

namespace tavrin {
namespace {

namespace bj = boost::json;

// The values serve both as indexes into kFieldNames and as bit numbers in kRequired and seen_, so
// the order must match the name table and the count must stay within 32. kUnknown is -1 and must
// not be used as an index or a shift.
enum Field : int {
  kId,
  kSourceUrl,
  kSourceDomain,
  kPageTitle,
  kPageUrl,
  kType,
  kMimeType,
  kFileName,
  kOriginalName,
  kFileSize,
  kWidth,
  kHeight,
  kSavedAt,
  kTags,
  kDescription,
  kColorPalette,
  kCategory,
  kAiEnriched,
  kFieldCount,
  kUnknown = -1
};

constexpr std::string_view kFieldNames[kFieldCount] = {
    "id",       "sourceUrl", "sourceDomain", "pageTitle",    "pageUrl",  "type",
    "mimeType", "fileName",  "originalName", "fileSize",     "width",    "height",
    "savedAt",  "tags",      "description",  "colorPalette", "category", "aiEnriched"};

// Members that must be present in every asset.
constexpr uint32_t kRequired = (1u << kId) | (1u << kSourceUrl) | (1u << kSourceDomain) |
                               (1u << kPageTitle) | (1u << kPageUrl) | (1u << kType) |
                               (1u << kMimeType) | (1u << kFileName) | (1u << kOriginalName) |
                               (1u << kFileSize) | (1u << kSavedAt);

Field field_of(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  return kUnknown;
}

// A state machine driven by the parser's events. A key sets slot_ (what kind of value must come
// next) and field_ (which asset member it is for); the value event checks both, stores the value
// and moves slot_ on. depth_ counts open containers: 1 inside the root, 2 inside "assets", 3
// inside an asset. The record being read lives in asset_ until its object closes and is then moved
// to the sink. Returning false with the error code set stops the parse.
class CatalogHandler {
 public:
  // basic_parser requires these four limits of its handler; the largest size_t means no limit is
  // set here.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  uint32_t version = 1;  // the catalog's own; each record goes to `sink` as it is read
  // Called without a null check, so it must be set before parsing starts, and the function must
  // outlive the parse.
  const std::function<void(Asset&&)>* sink = nullptr;
  // Non-empty when a rule of this handler was broken; a plain syntax error found by the parser
  // leaves it empty.
  std::string error;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code& ec) {
    // Checked at the end because the root's members may come in either order. By now the records
    // have already gone to the sink.
    if (!(root_seen_ & 1)) return fail_with("missing field `version`", ec);
    if (!(root_seen_ & 2)) return fail_with("missing field `assets`", ec);
    return true;
  }

  bool on_object_begin(bj::error_code& ec) {
    // Done before the skip test, because keys inside skipped objects are checked for duplicates
    // too.
    key_starts_.push_back(keys_used_);
    int depth = depth_++;
    if (skip_) return true;
    if (depth == 0) return true;  // the root
    if (slot_ == Slot::AssetItem) {
      // A moved-from optional still holds a value, so without this reset a record lacking a
      // description would seem to have one left over from the record before.
      asset_ = Asset{};
      seen_ = 0;
      in_asset_ = true;
      return true;
    }
    return unexpected("an object", ec);
  }

  bool on_object_end(std::size_t, bj::error_code& ec) {
    // Gives back the key slots of the object being closed; the strings stay allocated for the next
    // object.
    keys_used_ = key_starts_.back();
    key_starts_.pop_back();
    --depth_;
    if (skip_) return end_skipped_value();
    // depth_ has just been lowered, so 2 means an asset's own object was closed, leaving the root
    // and the array open.
    if (in_asset_ && depth_ == 2) {
      in_asset_ = false;
      // The mask settles the usual case in one test; the loop then names the first missing member
      // in Field order. Without savedAt, bit 12 is clear and that name is reported.
      if ((seen_ & kRequired) != kRequired) {
        for (int i = 0; i < kFieldCount; ++i)
          if ((kRequired & (1u << i)) && !(seen_ & (1u << i)))
            return fail_with(fmt::format("missing field `{}`", kFieldNames[i]), ec);
      }
      (*sink)(std::move(asset_));
      // The asset's members moved slot_ elsewhere; without this the next object in the array would
      // be refused.
      slot_ = Slot::AssetItem;
    }
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    ++depth_;
    if (skip_) return true;
    if (slot_ == Slot::Assets) {
      slot_ = Slot::AssetItem;
      return true;
    }
    if (slot_ == Slot::Field && (field_ == kTags || field_ == kColorPalette)) {
      list_.clear();
      slot_ = Slot::StringItem;
      return true;
    }
    return unexpected("an array", ec);
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    if (skip_) return end_skipped_value();
    if (slot_ == Slot::StringItem) {
      // Exactly as long as it is (a grown vector keeps up to twice the room, at every record of a
      // large catalog); list_ keeps its room for the next list.
      std::vector<std::string> items(std::make_move_iterator(list_.begin()),
                                     std::make_move_iterator(list_.end()));
      if (field_ == kTags)
        asset_.tags = std::move(items);
      else
        asset_.color_palette = std::move(items);
      list_.clear();
      slot_ = Slot::None;
    } else if (slot_ == Slot::AssetItem) {
      slot_ = Slot::None;  // end of "assets"
    }
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    std::string_view key(s.data(), s.size());
    // A key may come in pieces. `key` then points into key_buf_, which is why the buffer is
    // cleared after the last use of `key`.
    if (!key_buf_.empty()) {
      key_buf_.append(s.data(), s.size());
      key = key_buf_;
    }
    // Compares within the innermost open object, so two assets may both have "id". With "version"
    // and "assets" read, an asset's keys start at index 2; eighteen of them fill 2 to 19, and the
    // next asset reuses those slots.
    for (size_t i = key_starts_.back(); i < keys_used_; ++i)
      if (keys_[i] == key) return fail_with(fmt::format("duplicate member `{}`", key), ec);
    if (keys_used_ == keys_.size()) keys_.emplace_back();
    keys_[keys_used_++].assign(key);
    bool ok = route_key(key);
    key_buf_.clear();
    return ok;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!skip_) str_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_) return end_skipped_scalar();
    std::string value;
    if (str_buf_.empty()) {
      value.assign(s.data(), s.size());
    } else {
      str_buf_.append(s.data(), s.size());
      value = std::move(str_buf_);
      str_buf_.clear();
    }
    if (slot_ == Slot::StringItem) {
      list_.push_back(std::move(value));
      // slot_ stays at StringItem, since more strings may follow until the array ends.
      return true;
    }
    if (slot_ != Slot::Field) return unexpected("a string", ec);
    switch (field_) {
      case kId:
        asset_.id = std::move(value);
        break;
      case kSourceUrl:
        asset_.source_url = std::move(value);
        break;
      case kSourceDomain:
        asset_.source_domain = std::move(value);
        break;
      case kPageTitle:
        asset_.page_title = std::move(value);
        break;
      case kPageUrl:
        asset_.page_url = std::move(value);
        break;
      case kType: {
        auto t = asset_type_from_name(value);
        if (!t)
          return fail_with(fmt::format("type: unknown variant `{}`, expected one of `image`, "
                                       "`video`, `pdf`, `website`, `vector`",
                                       value),
                           ec);
        asset_.type = *t;
        break;
      }
      case kMimeType:
        asset_.mime_type = std::move(value);
        break;
      case kFileName:
        asset_.file_name = std::move(value);
        break;
      case kOriginalName:
        asset_.original_name = std::move(value);
        break;
      case kSavedAt:
        asset_.saved_at = std::move(value);
        break;
      case kDescription:
        asset_.description = std::move(value);
        break;
      case kCategory:
        asset_.category = std::move(value);
        break;
      default:
        return unexpected("a string", ec);
    }
    slot_ = Slot::None;
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }

  // The parser delivers integers that fit int64_t here and larger ones through on_uint64: 7 comes
  // here, 9223372036854775808 goes there.
  bool on_int64(int64_t i, bj::string_view, bj::error_code& ec) {
    if (skip_) return end_skipped_scalar();
    if (i < 0) return out_of_range(std::to_string(i), ec);
    return on_unsigned(static_cast<uint64_t>(i), ec);
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code& ec) {
    if (skip_) return end_skipped_scalar();
    return on_unsigned(u, ec);
  }
  // Numbers with a fraction or an exponent arrive here, as do integers too large for 64 bits, so
  // 1.0 is refused for a file size just as 1.5 is.
  bool on_double(double, bj::string_view, bj::error_code& ec) {
    if (skip_) return end_skipped_scalar();
    return unexpected("a number", ec);
  }
  bool on_bool(bool b, bj::error_code& ec) {
    if (skip_) return end_skipped_scalar();
    if (slot_ == Slot::Field && field_ == kAiEnriched) {
      asset_.ai_enriched = b;
      slot_ = Slot::None;
      return true;
    }
    return unexpected("a boolean", ec);
  }
  bool on_null(bj::error_code& ec) {
    if (skip_) return end_skipped_scalar();
    if (slot_ == Slot::Field) {
      // The five optional members accept null; tags and aiEnriched may be absent but not null.
      switch (field_) {
        case kWidth:
        case kHeight:
        case kDescription:
        case kColorPalette:
        case kCategory:
          slot_ = Slot::None;  // null reads as no value
          return true;
        default:
          break;
      }
    }
    return unexpected("null", ec);
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // What the next value must be. AssetItem and StringItem last from one array item to the next,
  // while None means no value has been announced.
  enum class Slot { None, Version, Assets, AssetItem, Field, StringItem };

  // Decides where the value after `key` goes.
  bool route_key(std::string_view key) {
    // Inside a skipped value, keys need no more than the duplicate check on_key has already made.
    if (skip_) return true;
    if (depth_ == 1) {
      if (key == "version") {
        slot_ = Slot::Version;
        root_seen_ |= 1;
      } else if (key == "assets") {
        slot_ = Slot::Assets;
        root_seen_ |= 2;
      } else {
        begin_skip();
      }
      return true;
    }
    // depth 3: a member of an asset
    field_ = field_of(key);
    if (field_ == kUnknown) {
      begin_skip();
      return true;
    }
    // Marked at the key, before its value is seen; an unsuitable value ends the parse, so the bit
    // cannot outlive a bad member.
    seen_ |= 1u << field_;
    slot_ = Slot::Field;
    return true;
  }

  bool on_unsigned(uint64_t u, bj::error_code& ec) {
    if (slot_ == Slot::Version) {
      if (u > UINT32_MAX) return out_of_range(std::to_string(u), ec);
      version = static_cast<uint32_t>(u);
      slot_ = Slot::None;
      return true;
    }
    if (slot_ != Slot::Field) return unexpected("an integer", ec);
    switch (field_) {
      case kFileSize:
        asset_.file_size = u;
        break;
      case kWidth:
      case kHeight:
        // Checked before the cast, which would otherwise turn 4294967296 into 0.
        if (u > UINT32_MAX) return out_of_range(std::to_string(u), ec);
        (field_ == kWidth ? asset_.width : asset_.height) = static_cast<uint32_t>(u);
        break;
      default:
        return unexpected("an integer", ec);
    }
    slot_ = Slot::None;
    return true;
  }

  // Unknown members are skipped: the value (scalar or nested) is consumed without effect.
  void begin_skip() {
    skip_ = true;
    // This is the depth of the object holding the member, not of its value. For an unknown asset
    // member holding {"y": [1]} it is 3: the 1 is met at depth 5 and does not end the skip, the
    // brackets close to 4 and then 3, and there it ends.
    skip_depth_ = depth_;
  }
  bool end_skipped_scalar() {
    if (depth_ == skip_depth_) skip_ = false;
    str_buf_.clear();
    return true;
  }
  bool end_skipped_value() {
    // The callers have already lowered depth_, so equality means the skipped container itself was
    // closed.
    if (depth_ == skip_depth_) skip_ = false;
    return true;
  }

  // Supplies the prefix of error messages, as in "width: unexpected a boolean". While a string
  // list is open, field_ still names the list.
  std::string member_name() const {
    switch (slot_) {
      case Slot::Version:
        return "version";
      case Slot::Assets:
        return "assets";
      case Slot::Field:
      case Slot::StringItem:
        return std::string(kFieldNames[field_]);
      case Slot::AssetItem:
        return "assets";
      case Slot::None:
        break;
    }
    return depth_ <= 1 ? "catalog" : "asset";
  }
  bool unexpected(std::string_view found, bj::error_code& ec) {
    return fail_with(fmt::format("{}: unexpected {}", member_name(), found), ec);
  }
  bool out_of_range(const std::string& v, bj::error_code& ec) {
    return fail_with(fmt::format("{}: {} is out of range", member_name(), v), ec);
  }
  bool fail_with(std::string message, bj::error_code& ec) {
    error = std::move(message);
    // basic_parser needs an error code whenever a handler returns false. This one is generic; the
    // useful text is in `error`.
    ec = bj::error::syntax;
    return false;
  }

  int depth_ = 0;
  bool skip_ = false;
  int skip_depth_ = 0;
  Slot slot_ = Slot::None;
  // Meaningful while slot_ is Field or StringItem; otherwise it may be left over from an earlier
  // member.
  Field field_ = kUnknown;
  bool in_asset_ = false;
  uint32_t seen_ = 0;
  unsigned root_seen_ = 0;
  Asset asset_;
  std::vector<std::string> list_;
  std::string str_buf_;
  // Keys of every open object, for the duplicate check.
  std::vector<std::string> keys_;
  size_t keys_used_ = 0;
  std::vector<size_t> key_starts_;
  std::string key_buf_;
};

}  // namespace

Result<uint32_t> parse_catalog_each(std::string_view text,
                                    const std::function<void(Asset&&)>& each) {
  bj::parse_options opts;
  // Skipped members count towards this nesting limit as well.
  opts.max_depth = 64;
  bj::basic_parser<CatalogHandler> p(opts);
  p.handler().sink = &each;
  bj::error_code ec;
  // The false says no more text will follow, so a document cut short is an error rather than a
  // pause.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  auto& h = p.handler();
  // Tested before `ec`, which after a handler failure holds just the generic syntax code.
  if (!h.error.empty()) return fail(ErrorKind::Invalid, std::move(h.error));
  if (auto whole = json::check_whole_text(text, n, ec, p.done()); !whole)
    return std::unexpected(whole.error());
  return h.version;
}

Result<Catalog> parse_catalog(std::string_view text) {
  Catalog c;
  // If the parse fails, TRY returns the error and `c` is dropped with the records collected so
  // far, so callers get a whole catalog or none.
  TRY(c.version, parse_catalog_each(text, [&](Asset&& a) { c.assets.push_back(std::move(a)); }));
  return c;
}

}  // namespace tavrin
