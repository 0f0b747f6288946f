#include "ai/ollama_client.hpp"

#include <mutex>

#include "base/json.hpp"

namespace tavrin {

namespace {
std::mutex g_limits_mu;
ClientLimits g_limits;
}  // namespace

ClientLimits client_limits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

void set_client_limits(const ClientLimits& limits) {
  std::lock_guard lk(g_limits_mu);
  g_limits = limits;
}

std::string endpoint_url(std::string_view address, std::string_view endpoint) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::string url(address);
  url += endpoint;
  return url;
}

std::string generate_request_body(std::string_view model, std::string_view prompt,
                                  const std::vector<std::string>& images_base64) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("prompt");
  w.string(prompt);
  if (!images_base64.empty()) {
    w.key("images");
    w.string_array(images_base64);
  }
  w.key("stream");
  w.boolean(false);
  w.end_object();
  return out;
}

std::string embed_request_body(std::string_view model, std::string_view input) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Compact);
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("input");
  w.string(input);
  w.end_object();
  return out;
}

// The exchanges themselves are filled in with the HTTP client.
Task<Result<std::vector<std::string>>> fetch_models(std::string address) {
  co_return fail(std::string(kConnectionRefused));
}

Task<Result<std::string>> generate(std::string address, std::string model, std::string prompt,
                                   std::vector<std::string> images_base64,
                                   std::chrono::milliseconds time_limit) {
  co_return fail(std::string(kConnectionRefused));
}

Task<Result<std::vector<float>>> generate_embedding(std::string address, std::string model,
                                                    std::string text) {
  co_return fail(std::string(kConnectionRefused));
}

Result<std::vector<float>> read_embedding_answer(std::string_view body) {
  return fail("Embedding vector is empty");
}

}  // namespace tavrin
