/*
 * Builds a small route table and checks which handler a method and path reach, or which error
 * comes back. The path is matched first and gives 404 when no pattern fits; dispatch then picks
 * the handler by method or answers 405 with the methods allowed. Handlers answer with their own
 * name and the decoded id, so the body shows both.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace tavrin::api {
namespace {

// Takes the string by value so that it lives in the coroutine frame until the answer is made.
Task<Response> answer(std::string what) { co_return text_response(200, std::move(what)); }

Router make_router() {
  Router r;
  r.add("GET", "/api/health", [](Request&, std::string) { return answer("health"); });
  r.add("POST", "/api/save", [](Request&, std::string) { return answer("save"); });
  r.add("DELETE", "/api/assets/{id}", [](Request&, std::string id) { return answer("del " + id); });
  r.add("PATCH", "/api/assets/{id}",
        [](Request&, std::string id) { return answer("patch " + id); });
  r.add("GET", "/api/assets/{id}/file",
        [](Request&, std::string id) { return answer("file " + id); });
  return r;
}

Response run(const Router& r, std::string method, std::string path) {
  test_runtime();
  Request req;
  req.method = std::move(method);
  req.target = std::move(path);
  StringBody body;
  req.body = &body;
  // Matches on path() and not on the raw target, so "/api/health?x=1" still finds its route.
  auto m = r.match(req.path());
  if (!m) return empty_response(404);
  return run_sync(r.dispatch(req, *m));
}

TEST(Router, Dispatch) {
  Router r = make_router();
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // The id is cut out before it is decoded: "..%2F..%2Fx" is one segment and reaches the handler
  // as "../../x", while "a/b" is two and gives 404. A bare "%" passes through unchanged, but "%FF"
  // gives 400.
  const Case cases[] = {
      {"GET", "/api/health", 200, "health", ""},
      {"HEAD", "/api/health", 200, "health", ""},
      {"GET", "/api/health?x=1", 200, "health", ""},
      {"GET", "/api/health/", 404, "", ""},
      {"GET", "/api/healthz", 404, "", ""},
      {"POST", "/api/health", 405, "", "GET,HEAD"},
      {"GET", "/api/save", 405, "", "POST"},
      {"HEAD", "/api/save", 405, "", "POST"},
      {"GET", "/api/assets/abc", 405, "", "DELETE,PATCH"},
      {"DELETE", "/api/assets/abc", 200, "del abc", ""},
      {"PATCH", "/api/assets/a%20b", 200, "patch a b", ""},
      {"DELETE", "/api/assets/..%2F..%2Fx", 200, "del ../../x", ""},
      {"DELETE", "/api/assets/100%", 200, "del 100%", ""},
      {"DELETE", "/api/assets/", 404, "", ""},
      {"DELETE", "/api/assets/a/b", 404, "", ""},
      {"GET", "/api/assets/x/file", 200, "file x", ""},
      {"GET", "/api/assets//file", 404, "", ""},
      {"GET", "/api/assets/x/file/", 404, "", ""},
      {"DELETE", "/api/assets/%FF", 400, "", ""},
  };
  for (const auto& tc : cases) {
    Response res = run(r, tc.method, tc.target);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.target;
    if (tc.status == 200) EXPECT_EQ(res.body, tc.body) << tc.target;
    const std::string* allow = res.header("allow");
    // A missing Allow header compares as empty, so the rows other than 405 also check that none is
    // sent.
    EXPECT_EQ(allow ? *allow : "", tc.allow) << tc.method << " " << tc.target;
  }
}

}  // namespace
}  // namespace tavrin::api
