// Asking the model server about an asset: the two fixed prompts, the picture and text analyses,
// and the reading of the model's answer into a description, tags and a category.
//
// Generation requests wait for a slot of generation_gate() before they are sent, so their time
// limits start only when the server is free to take them.
//
// Thread-safety: reentrant; the analyses may run from any task, concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tavrin {

struct EnrichmentResult {
  std::string description;
  std::vector<std::string> tags;  // each in lower case
  std::string category;           // in lower case; "other" when the answer had none
};

extern const std::string_view kImagePrompt;  // no line feed at its end
extern const std::string_view kTextPrompt;   // ends with a line feed; the text follows

// The longest text analyses send: longer texts are cut on a character boundary.
inline constexpr size_t kMaxAnalysedTextBytes = 2000;

// Finds the JSON text in the answer (a ```json fence, any ``` fence, the span from the first "{"
// to the last "}", or the whole answer) and reads it. Error: "Failed to parse AI response as
// JSON: <parser text>\nRaw: <answer>".
Result<EnrichmentResult> parse_enrichment_response(std::string_view answer);

// Sends the picture file, as stored, with the picture prompt (time limit: generate_with_pictures).
// Error "Failed to read image: …" when the file cannot be read, or the client's errors.
Task<Result<EnrichmentResult>> analyze_image(std::string address, std::string model,
                                             fs::path picture_path);
// Sends the text prompt followed by `text` cut to kMaxAnalysedTextBytes (time limit:
// generate_text).
Task<Result<EnrichmentResult>> analyze_text(std::string address, std::string model,
                                            std::string text);

// The prompt analyze_text sends for `text`.
std::string text_analysis_prompt(std::string_view text);

}  // namespace tavrin
