/*
 * Keeps a table of path patterns, each with its handlers by method, and answers requests from it.
 * Registration splits a pattern into segments and gathers its methods under one route, while
 * match() walks the raw path against those segments and returns a route index with the raw
 * parameter. That match goes to dispatch_now(), which settles refusals and immediate handlers, or
 * to dispatch(), which tries the same first and then awaits the task handler.
 */
#include "api/router.hpp"

#include "api/percent.hpp"
#include "base/text.hpp"

namespace tavrin::api {

namespace {
bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}
}  // namespace

std::vector<std::string> Router::split(std::string_view path) {
  // "/a/b" → {"a", "b"}; "/a/" → {"a", ""}; "/" → {""}.
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Patterns are the same route only when their segments are equal as text, so "/a/{x}" and "/a/{y}"
// stay separate. Adding GET then DELETE builds "GET,HEAD,DELETE". The reference points into
// routes_ and may dangle once another route is added.
Router::Route& Router::route_for(std::string method, std::string pattern) {
  auto segments = split(pattern);
  Route* route = nullptr;
  for (auto& r : routes_)
    if (r.segments == segments) route = &r;
  if (!route) {
    routes_.push_back(Route{std::move(segments), {}, {}});
    route = &routes_.back();
  }
  if (!route->allow.empty()) route->allow += ",";
  route->allow += method;
  if (method == "GET") route->allow += ",HEAD";
  return *route;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route& r = route_for(method, std::move(pattern));
  r.methods.push_back(Entry{std::move(method), std::move(handler), nullptr});
}

void Router::add(std::string method, std::string pattern, ImmediateHandler handler) {
  Route& r = route_for(method, std::move(pattern));
  r.methods.push_back(Entry{std::move(method), nullptr, std::move(handler)});
}

// A handler registered for HEAD itself wins over the GET fallback.
const Router::Entry* Router::entry_for(const Route& r, std::string_view method) const {
  for (const auto& e : r.methods)
    if (e.method == method) return &e;
  if (method == "HEAD") {
    for (const auto& e : r.methods)
      if (e.method == "GET") return &e;
  }
  return nullptr;
}

// Routes are tried in the order added and the first fit wins whatever its methods, so a literal
// route must be added before a parameter route that also fits. For {"a", "{x}"}, "/a/7" yields
// "7", while "/a/" fails on the empty segment and "/a/7/b" on the extra slash. The parameter is a
// view into `path`, which must outlive the Match.
std::optional<Router::Match> Router::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view rest = path.substr(1);
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    std::string_view p = rest;
    std::string_view param;
    bool ok = true;
    for (size_t s = 0; s < r.segments.size() && ok; ++s) {
      size_t slash = p.find('/');
      bool last = s + 1 == r.segments.size();
      // The last pattern segment must consume the rest of the path; earlier ones end at '/'.
      if (last ? slash != std::string_view::npos : slash == std::string_view::npos) {
        ok = false;
        break;
      }
      std::string_view seg = p.substr(0, slash);
      if (is_param(r.segments[s])) {
        if (seg.empty()) ok = false;
        param = seg;
      } else if (seg != r.segments[s]) {
        ok = false;
      }
      if (!last) p.remove_prefix(slash + 1);
    }
    if (ok) return Match{i, param};
  }
  return std::nullopt;
}

std::optional<Response> Router::dispatch_now(Request& req, const Match& m) const {
  const Route& r = routes_[m.route];
  const Entry* e = entry_for(r, req.method);
  if (!e) {
    Response res = empty_response(405);
    res.headers.push_back({"allow", r.allow});
    return res;
  }
  // Decoding after the path was split keeps an escaped slash inside its segment: "a%2Fb" reaches
  // the handler as "a/b".
  std::string param = percent_decode(m.param);
  if (!is_valid_utf8(param))
    return text_response(400, "Invalid URL: the path segment is not valid UTF-8 once decoded");
  if (e->immediate) return e->immediate(req, std::move(param));
  return std::nullopt;
}

Task<Response> Router::dispatch(Request& req, const Match& m) const {
  if (auto now = dispatch_now(req, m)) co_return std::move(*now);
  // dispatch_now() returned nothing, so the entry exists, its parameter is valid UTF-8 and it has
  // no immediate handler. `req` and `m` are held by reference and must stay alive while the task
  // uses them.
  const Entry* e = entry_for(routes_[m.route], req.method);
  auto op = e->handler(req, percent_decode(m.param));
  Response res = co_await std::move(op);
  co_return res;
}

}  // namespace tavrin::api
