// Router: the API's route table. Paths are matched exactly against the raw (not percent-decoded)
// request path; a `{name}` segment matches one non-empty segment, which is percent-decoded and
// handed to the handler. Every GET route also answers HEAD. A path that matches with a method
// the route does not list is answered 405 with an `allow` header.
//
// Thread-safety: built once before serving; afterwards read-only and safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_message.hpp"

namespace tavrin::api {

// `param` is the decoded `{..}` segment, empty for routes without one.
using Handler = std::function<Task<Response>(Request& req, std::string param)>;
// A handler that answers at once, without any I/O (served without suspending the connection).
using ImmediateHandler = std::function<Response(Request& req, std::string param)>;

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  void add(std::string method, std::string pattern, ImmediateHandler handler);

  struct Match {
    size_t route = 0;        // index into the table
    std::string_view param;  // raw segment, when the pattern has one
  };
  std::optional<Match> match(std::string_view path) const;

  // Runs the handler for the request's method, HEAD falling back to GET; 405 with `allow`
  // otherwise; 400 when the path segment does not decode to UTF-8.
  Task<Response> dispatch(Request& req, const Match& m) const;
  // The same answer when it needs no I/O (an immediate handler, a 405, a 400); nullopt when the
  // route's handler must run as a task.
  std::optional<Response> dispatch_now(Request& req, const Match& m) const;

 private:
  struct Entry {
    std::string method;
    Handler handler;             // set for task handlers
    ImmediateHandler immediate;  // set for immediate ones
  };
  struct Route {
    std::vector<std::string> segments;  // "{..}" marks the parameter
    std::vector<Entry> methods;
    std::string allow;  // "GET,HEAD", "DELETE,PATCH", ...
  };
  static std::vector<std::string> split(std::string_view path);
  Route& route_for(std::string method, std::string pattern);
  const Entry* entry_for(const Route& r, std::string_view method) const;
  std::vector<Route> routes_;
};

}  // namespace tavrin::api
