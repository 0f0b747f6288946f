// The model-server client: the three exchanges the program has with a server speaking the Ollama
// HTTP interface — the model list, text generation (with or without pictures) and embeddings.
//
// Every exchange strips trailing "/" from the configured address, builds a fresh HTTP exchange
// (no connection reuse, no retries, no cache) and never looks at the HTTP status: an answer fails
// only when its body does not have the expected form. Failures are single texts with fixed
// prefixes, ready to be logged or shown to the user:
//   all       "Connection refused — is Ollama running?" (refused connection, unknown host)
//   models    "Request failed: …", "Invalid response: …"
//   generate  "Ollama request failed: …" (also the time limit), "Invalid Ollama response: …"
//   embed     "Embedding request failed: …", "Failed to read embedding response: …",
//             "Invalid JSON from Ollama: …", "Ollama error: …",
//             "Missing 'embeddings' field in response: …", "Empty embeddings array",
//             "Embedding vector is empty"
//
// Thread-safety: every function may be called from any task, concurrently and without limit.
// No function takes a lock; callers must not hold a lock of the shared state across a call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace tavrin {

inline constexpr std::string_view kConnectionRefused = "Connection refused — is Ollama running?";

// Time limits over a whole exchange, from connecting to the end of the answer's body. Zero means
// none. Process-wide; tests and benchmarks shorten them with set_client_limits().
struct ClientLimits {
  std::chrono::milliseconds generate_with_pictures{120'000};
  std::chrono::milliseconds generate_text{60'000};
  std::chrono::milliseconds embed{30'000};
};
ClientLimits client_limits();
void set_client_limits(const ClientLimits& limits);

// The address with every trailing "/" removed and `endpoint` ("/api/tags") appended.
std::string endpoint_url(std::string_view address, std::string_view endpoint);

// The compact request bodies, members in order; `images` is left out when empty.
std::string generate_request_body(std::string_view model, std::string_view prompt,
                                  const std::vector<std::string>& images_base64);
std::string embed_request_body(std::string_view model, std::string_view input);

// GET /api/tags without a time limit: the model names in the server's order.
Task<Result<std::vector<std::string>>> fetch_models(std::string address);

// POST /api/generate with stream false: the `response` text. `images_base64` holds the pictures
// as base64 text (empty for a text-only generation); `time_limit` zero means none.
Task<Result<std::string>> generate(std::string address, std::string model, std::string prompt,
                                   std::vector<std::string> images_base64,
                                   std::chrono::milliseconds time_limit);

// POST /api/embed with the one input text, under client_limits().embed: the first vector of the
// answer as single-precision numbers (never empty).
Task<Result<std::vector<float>>> generate_embedding(std::string address, std::string model,
                                                    std::string text);

// Reads an embedding answer body (exposed for tests): the steps after the exchange itself.
Result<std::vector<float>> read_embedding_answer(std::string_view body);

}  // namespace tavrin
