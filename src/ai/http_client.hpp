// A small HTTP client for the model server on libcurl: one easy handle per exchange, all driven by
// one dedicated thread through a curl multi handle, so any number of exchanges wait on the network
// without occupying a thread of the runtime or of the blocking pool. A task awaits its exchange
// and resumes on its own executor.
//
// The time limit covers the whole exchange, from connecting to the last byte of the answer's
// body. The HTTP status is reported but never judged here. Proxies from the environment are
// honoured except for loopback addresses; redirects are not followed.
//
// Thread-safety: http_exchange() may be called from any task, concurrently.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/runtime.hpp"

namespace tavrin {

struct HttpRequest {
  bool post = false;  // GET when false
  std::string url;
  std::string body;                         // sent as application/json when post
  std::chrono::milliseconds time_limit{0};  // 0: none
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind {
    Connect,  // no connection could be established: refused, unknown host, connect timed out
    Send,     // failed or timed out before an answer's header arrived
    Body,     // an answer arrived but its body could not be read to the end
  };
  Kind kind = Kind::Send;
  bool timed_out = false;  // the exchange's time limit ran out
  std::string text;  // the client's own description, e.g. "Operation timed out after 500 ms …"
};

using HttpOutcome = std::expected<HttpResponse, HttpFailure>;

// Initialises libcurl. Call once before any thread is started (the entry point does); exchanges
// made without it initialise lazily.
void http_client_global_init();

Task<HttpOutcome> http_exchange(HttpRequest request);

}  // namespace tavrin
