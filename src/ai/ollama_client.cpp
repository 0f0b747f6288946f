/*
 * Each exchange follows the same path: build the URL and body, await http_exchange(), then decode
 * the answer or turn the failure into an Error with that operation's prefix. The decoders are
 * synchronous and judge the body alone, so an error page or an unexpected JSON form surfaces as an
 * invalid response whatever its status. The one piece of shared state is the process-wide limits,
 * copied in and out under a mutex that is released before a request is awaited.
 */
#include "ai/ollama_client.hpp"

#include <fmt/format.h>

#include <mutex>

#include "ai/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tavrin {

namespace {
// Guards g_limits. Readers get a copy, so a change reaches the exchanges that read the limits
// afterwards and leaves those already sent alone.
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
  // Ollama streams a series of JSON objects unless told otherwise, while decode_generate() parses
  // the whole body as one document.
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
  // A single string is sent, yet the answer still holds a list of vectors, which is why
  // read_embedding_answer() takes the first one.
  w.key("input");
  w.string(input);
  w.end_object();
  return out;
}

namespace {

// Decoding a required member the way a typed reader does: a missing member and a wrong type
// both name the member.
Result<std::string> required_string(const json::object& o, std::string_view key) {
  const json::value* v = json::find(o, key);
  if (!v) return fail(ErrorKind::Invalid, fmt::format("missing field `{}`", key));
  return json::get_string(*v, key);
}

// All or nothing: one entry that is not an object or lacks a usable name fails the whole list. An
// empty `models` array is a valid answer and gives an empty list.
Result<std::vector<std::string>> decode_tags(std::string_view body) {
  TRY(json::value root, json::parse_strict(body));
  if (!root.is_object())
    return fail(ErrorKind::Invalid,
                fmt::format("expected an object, found {}", json::kind_name(root)));
  const json::value* models = json::find(root.get_object(), "models");
  if (!models) return fail(ErrorKind::Invalid, "missing field `models`");
  if (!models->is_array())
    return fail(ErrorKind::Invalid,
                fmt::format("models: expected an array, found {}", json::kind_name(*models)));
  std::vector<std::string> names;
  for (const auto& m : models->get_array()) {
    if (!m.is_object())
      return fail(ErrorKind::Invalid,
                  fmt::format("models: expected an object, found {}", json::kind_name(m)));
    TRY(std::string name, required_string(m.get_object(), "name"));
    names.push_back(std::move(name));
  }
  return names;
}

// An answer such as {"error":"model not found"} has no `response` member, so generate() reports it
// as "Invalid Ollama response: missing field `response`".
Result<std::string> decode_generate(std::string_view body) {
  TRY(json::value root, json::parse_strict(body));
  if (!root.is_object())
    return fail(ErrorKind::Invalid,
                fmt::format("expected an object, found {}", json::kind_name(root)));
  return required_string(root.get_object(), "response");
}

// The message of a failed exchange: a connection that could not be made reads the same for every
// operation; an answer whose body could not be read, or a request that failed otherwise, carries
// the operation's own prefix.
Error exchange_error(const HttpFailure& failure, std::string_view body_prefix,
                     std::string_view send_prefix) {
  // Applies to Body and Send failures. A time limit that runs out while connecting is still
  // reported as Unavailable, with the fixed connection text in place of curl's own.
  ErrorKind kind = failure.timed_out ? ErrorKind::TimedOut : ErrorKind::Unavailable;
  switch (failure.kind) {
    case HttpFailure::Kind::Connect:
      return Error{ErrorKind::Unavailable, std::string(kConnectionRefused)};
    case HttpFailure::Kind::Body:
      return Error{kind, std::string(body_prefix) + failure.text};
    case HttpFailure::Kind::Send:
      break;
  }
  return Error{kind, std::string(send_prefix) + failure.text};
}

}  // namespace

// The request keeps its defaults, so it is a GET with a time limit of 0, and the wait lasts as
// long as the server keeps the connection open without answering.
Task<Result<std::vector<std::string>>> fetch_models(std::string address) {
  HttpRequest req;
  req.url = endpoint_url(address, "/api/tags");
  auto op = http_exchange(std::move(req));
  HttpOutcome out = co_await std::move(op);
  if (!out)
    co_return std::unexpected(
        exchange_error(out.error(), "Invalid response: ", "Request failed: "));
  auto names = decode_tags(out->body);
  if (!names) co_return fail(ErrorKind::Invalid, "Invalid response: " + names.error().message);
  co_return std::move(*names);
}

Task<Result<std::string>> generate(std::string address, std::string model, std::string prompt,
                                   std::vector<std::string> images_base64,
                                   std::chrono::milliseconds time_limit) {
  HttpRequest req;
  req.post = true;
  req.url = endpoint_url(address, "/api/generate");
  req.body = generate_request_body(model, prompt, images_base64);
  req.time_limit = time_limit;
  // The parameters live in the coroutine's frame until it finishes, so without this each picture
  // would be held twice for the whole exchange, which may take minutes.
  images_base64.clear();
  images_base64.shrink_to_fit();  // the body holds the pictures now
  auto op = http_exchange(std::move(req));
  HttpOutcome out = co_await std::move(op);
  if (!out)
    co_return std::unexpected(
        exchange_error(out.error(), "Invalid Ollama response: ", "Ollama request failed: "));
  auto text = decode_generate(out->body);
  if (!text) co_return fail(ErrorKind::Invalid, "Invalid Ollama response: " + text.error().message);
  co_return std::move(*text);
}

Task<Result<std::vector<float>>> generate_embedding(std::string address, std::string model,
                                                    std::string text) {
  HttpRequest req;
  req.post = true;
  req.url = endpoint_url(address, "/api/embed");
  req.body = embed_request_body(model, text);
  // Read when the request is built, so time spent queued by a caller such as queued_embedding()
  // does not count against it.
  req.time_limit = client_limits().embed;
  auto op = http_exchange(std::move(req));
  HttpOutcome out = co_await std::move(op);
  if (!out)
    co_return std::unexpected(exchange_error(
        out.error(), "Failed to read embedding response: ", "Embedding request failed: "));
  co_return read_embedding_answer(out->body);
}

// Each check has its own message, so the log shows how far the answer got. The order matters: a
// string `error` member is reported before `embeddings` is looked for, otherwise the server's own
// explanation would be lost behind a missing-field message.
Result<std::vector<float>> read_embedding_answer(std::string_view body) {
  std::string text = utf8_lossy(body);
  auto parsed = json::parse_strict(text);
  if (!parsed)
    return fail(ErrorKind::Invalid, "Invalid JSON from Ollama: " + parsed.error().message);
  const json::object* obj = parsed->if_object();
  if (obj) {
    if (const json::value* err = json::find(*obj, "error"); err && err->is_string())
      return fail(ErrorKind::Unavailable, "Ollama error: " + std::string(err->get_string()));
  }
  const json::value* embeddings = obj ? json::find(*obj, "embeddings") : nullptr;
  // The excerpt shows what arrived instead, cut at 200 so that a large body does not flood the
  // log.
  if (!embeddings || !embeddings->is_array())
    return fail(ErrorKind::Invalid,
                "Missing 'embeddings' field in response: " + std::string(utf8_prefix(text, 200)));
  const auto& outer = embeddings->get_array();
  // {"embeddings":[]} stops here, while {"embeddings":[[]]} passes and is caught by the
  // empty-vector check at the end. Vectors after the first are ignored.
  if (outer.empty() || !outer[0].is_array())
    return fail(ErrorKind::Invalid, "Empty embeddings array");
  std::vector<float> v;
  v.reserve(outer[0].get_array().size());
  for (const auto& x : outer[0].get_array()) {
    // The parser keeps whole numbers apart from fractions, so [0.5, 1] arrives as a double and an
    // int64; reading doubles alone would drop the 1 and shorten the vector.
    if (x.is_double()) {
      v.push_back(static_cast<float>(x.get_double()));
    } else if (x.is_int64()) {
      v.push_back(static_cast<float>(x.get_int64()));
    } else if (x.is_uint64()) {
      v.push_back(static_cast<float>(x.get_uint64()));
    }
  }
  if (v.empty()) return fail(ErrorKind::Invalid, "Embedding vector is empty");
  return v;
}

}  // namespace tavrin
