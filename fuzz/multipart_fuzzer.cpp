// Fuzzes the streaming multipart/form-data parser and the text decoder of form fields.
//
// Input: one byte of boundary length, the boundary, one byte choosing the piece size, the body.
// The body is parsed whole and again in pieces; both runs must report the same parts, bytes and
// outcome (a boundary split across pieces must not change anything), part data must only come
// between a part's start and end, and decoded text must always be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/charset.hpp"
#include "api/multipart.hpp"
#include "base/text.hpp"

namespace {

using namespace tavrin::api;

struct Record final : MultipartSink {
  std::vector<std::string> events;
  bool open = false;
  void on_part_begin(const PartInfo& p) override {
    if (open) std::abort();
    open = true;
    events.push_back("begin " + p.name.value_or("-") + " " + p.filename.value_or("-") + " " +
                     p.charset.value_or("-"));
    events.push_back("");
  }
  void on_part_data(std::string_view b) override {
    if (!open) std::abort();
    events.back().append(b);
  }
  void on_part_end() override {
    if (!open) std::abort();
    open = false;
    events.push_back("end");
  }
};

std::string run(const std::string& boundary, std::string_view body, size_t piece, Record& rec) {
  MultipartParser parser(boundary, rec, {.max_header_bytes = 256, .max_parts = 8});
  std::string outcome = "ok";
  for (size_t i = 0; i < body.size(); i += piece) {
    if (!parser.feed(body.substr(i, piece))) {
      outcome = "feed error";
      break;
    }
  }
  if (outcome == "ok" && !parser.finish()) outcome = "finish error";
  return outcome;
}

// UTF-8 validity as the standard has it: U+0000 is a character like any other. (GLib's
// validator, behind is_valid_utf8, also refuses NUL bytes, which a form field may hold.)
bool valid_utf8(std::string_view s) {
  for (size_t at = 0;;) {
    size_t nul = s.find('\0', at);
    if (!tavrin::is_valid_utf8(s.substr(at, nul == std::string_view::npos ? nul : nul - at)))
      return false;
    if (nul == std::string_view::npos) return true;
    at = nul + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t blen = 1 + data[0] % 12;
  if (size < 2 + blen) return 0;
  std::string boundary(reinterpret_cast<const char*>(data + 1), blen);
  size_t piece = 1 + data[1 + blen] % 17;
  std::string_view body(reinterpret_cast<const char*>(data + 2 + blen), size - 2 - blen);

  Record whole, split;
  std::string a = run(boundary, body, body.size() ? body.size() : 1, whole);
  std::string b = run(boundary, body, piece, split);
  if (a != b) std::abort();
  // Data events may be cut differently; compare what they add up to.
  if (whole.events != split.events) std::abort();

  for (const char* label : {"", "utf-8", "utf-16le", "utf-16be", "latin1"}) {
    if (!valid_utf8(decode_text(body, label))) std::abort();
  }
  return 0;
}
