/*
 * Sends one picture or one text to the model server and turns its loosely formatted answer into a
 * description, tags and a category. Both analyses take a slot of the generation gate, send a
 * prompt, give the slot back as soon as the reply is in and pass the reply to the same parser. The
 * parser first narrows the reply to its JSON text, then reads the members leniently: a missing or
 * wrongly typed member leaves its default, and only text that does not parse is an error.
 */
#include "ai/analysis.hpp"

#include <boost/json/parse.hpp>

#include "ai/ollama_client.hpp"
#include "ai/request_gate.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tavrin {

// The member names asked for here are the ones parse_enrichment_response looks up, so a rename
// must be made in both places. The list of categories is only a request to the model: the parser
// keeps whatever string comes back.
const std::string_view kImagePrompt =
    "Analyze this image and respond with ONLY a JSON object (no markdown, no explanation) in "
    "this exact format:\n"
    R"({"description":"A brief 1-2 sentence description","tags":["tag1","tag2","tag3","tag4","tag5"],"category":"photo"})"
    "\n"
    "\n"
    "Rules for tags: 5-10 lowercase single-word or hyphenated tags describing the content, "
    "style, colors, mood, and subject.\n"
    "Rules for category: exactly one of: photo, illustration, icon, screenshot, meme, logo, "
    "pattern, art, diagram, other.\n"
    "Rules for description: 1-2 concise sentences describing what the image shows.";

const std::string_view kTextPrompt =
    "Analyze this text content and respond with ONLY a JSON object (no markdown, no "
    "explanation) in this exact format:\n"
    R"({"description":"A brief 1-2 sentence summary","tags":["tag1","tag2","tag3","tag4","tag5"],"category":"document"})"
    "\n"
    "\n"
    "Rules for tags: 5-10 lowercase single-word or hyphenated tags describing the content, "
    "topics, and themes.\n"
    "Rules for category: exactly one of: document, article, reference, tutorial, report, "
    "other.\n"
    "Rules for description: 1-2 concise sentences summarizing the content.\n"
    "\n"
    "Text to analyze:\n";

namespace {

// The text between the first `open` and the next "```" after it, trimmed; nothing when either
// is missing.
std::optional<std::string_view> fenced(std::string_view s, std::string_view open) {
  // With open "```json", the answer "```json\n{}\n```" leaves "\n{}\n```" as the rest, and the
  // result is "{}".
  size_t at = s.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(at + open.size());
  size_t close = rest.find("```");
  if (close == std::string_view::npos) return std::nullopt;
  return trim_unicode_space(rest.substr(0, close));
}

// The order of the attempts matters: a search for the bare fence also matches "```json" and would
// leave the word "json" in front of the object. The result is a view into the argument, which must
// outlive it.
std::string_view json_text_of(std::string_view trimmed) {
  if (auto f = fenced(trimmed, "```json")) return *f;
  if (auto f = fenced(trimmed, "```")) return *f;
  size_t first = trimmed.find('{');
  size_t last = trimmed.rfind('}');
  // For 'Sure: {"a":1} ok' the braces are at 6 and 12, so 7 bytes are kept: '{"a":1}'. The
  // comparison rejects a "}" that comes before the first "{", where the length would wrap around.
  if (first != std::string_view::npos && last != std::string_view::npos && first < last)
    return trimmed.substr(first, last - first + 1);
  return trimmed;
}

}  // namespace

Result<EnrichmentResult> parse_enrichment_response(std::string_view answer) {
  // Answers come from JSON strings, so they are valid UTF-8; guard anyway, the trimming needs it.
  std::string valid;
  // Views either the answer or the repaired copy, which is declared outside the branch so that it
  // lives as long as this view.
  std::string_view text = answer;
  if (!is_valid_utf8(answer)) {
    valid.reserve(answer.size());
    for (unsigned char c : answer) valid += c < 0x80 ? static_cast<char>(c) : '?';
    text = valid;
  }
  std::string_view json_text = json_text_of(trim_unicode_space(text));
  boost::system::error_code ec;
  // Any JSON value; of repeated members the last counts.
  json::value v =
      boost::json::parse(boost::json::string_view(json_text.data(), json_text.size()), ec);
  if (ec)
    return fail(ErrorKind::Invalid, "Failed to parse AI response as JSON: " + ec.message() +
                                        "\nRaw: " + std::string(answer));
  // These defaults are also the whole result when the JSON is valid but no object, such as [] or
  // 3: that counts as success.
  EnrichmentResult r;
  r.category = "other";
  if (const json::object* o = v.if_object()) {
    if (const json::value* d = json::find(*o, "description"); d && d->is_string())
      r.description = std::string(d->get_string());
    if (const json::value* t = json::find(*o, "tags"); t && t->is_array()) {
      // Elements that are not strings are skipped. Blanks and duplicates stay in the list;
      // merge_tags removes them when the asset is updated.
      for (const auto& tag : t->get_array())
        if (tag.is_string()) r.tags.push_back(unicode_lower(std::string_view(tag.get_string())));
    }
    if (const json::value* c = json::find(*o, "category"); c && c->is_string())
      r.category = std::string(c->get_string());
    r.category = unicode_lower(r.category);
  }
  return r;
}

std::string text_analysis_prompt(std::string_view text) {
  std::string prompt(kTextPrompt);
  // The limit counts bytes of the text alone; the prompt's own length comes on top.
  prompt += utf8_prefix(text, kMaxAnalysedTextBytes);
  return prompt;
}

Task<Result<EnrichmentResult>> analyze_image(std::string address, std::string model,
                                             fs::path picture_path) {
  // Take the slot before reading, so queued analyses do not each hold a picture in memory.
  auto wait = generation_gate().acquire();
  RequestGate::Slot slot = co_await std::move(wait);
  // A Result needs a value from the start; this error stands until the read replaces it.
  Result<std::string> bytes = fail(ErrorKind::Io, "background task failed");
  try {
    auto read = blocking([picture_path] { return read_file(picture_path); });
    bytes = co_await std::move(read);
  } catch (const std::exception&) {
    // An exception from the background read becomes an ordinary error here, so the caller gets a
    // Result instead of a throw.
    bytes = fail(ErrorKind::Io, "background task failed");
  }
  if (!bytes) co_return fail(bytes.error().kind, "Failed to read image: " + bytes.error().message);
  std::vector<std::string> images;
  images.push_back(base64_encode(*bytes));
  // The encoded copy is a third larger than the file, so the raw bytes are dropped before the long
  // wait for the model.
  bytes->clear();
  bytes->shrink_to_fit();
  auto op = generate(std::move(address), std::move(model), std::string(kImagePrompt),
                     std::move(images), client_limits().generate_with_pictures);
  Result<std::string> answer = co_await std::move(op);
  // Released before the answer is parsed, so the next queued request need not wait for that.
  slot.release();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_enrichment_response(*answer);
}

Task<Result<EnrichmentResult>> analyze_text(std::string address, std::string model,
                                            std::string text) {
  // Built before waiting, so the slot is held for the request alone.
  std::string prompt = text_analysis_prompt(text);
  auto wait = generation_gate().acquire();
  RequestGate::Slot slot = co_await std::move(wait);
  auto op = generate(std::move(address), std::move(model), std::move(prompt), {},
                     client_limits().generate_text);
  Result<std::string> answer = co_await std::move(op);
  slot.release();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_enrichment_response(*answer);
}

}  // namespace tavrin
