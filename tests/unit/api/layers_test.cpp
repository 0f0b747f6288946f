/*
 * Checks the three decisions made on a request before its route runs: whether the Host value is
 * accepted, whether the path needs a token, and whether the Authorization header carries it. Each
 * is a plain function over strings, so tables of inputs are enough and no server is started.
 */
#include "api/layers.hpp"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

TEST(Layers, HostCheck) {
  for (const char* ok : {"localhost", "localhost:3210", "LocalHost:1", "127.0.0.1", "127.0.0.1:80",
                         "[::1]", "[::1]:3210"})
    EXPECT_TRUE(host_allowed(ok)) << ok;
  // Near misses of the accepted names: a prefix match would take "127.0.0.1.nip.io", and a port
  // must be a number when the colon is there.
  for (const char* bad : {"", "evil.example", "evil.example:3210", "localhost.", "localhost:",
                          "localhost:abc", "localhost:3210:1", "127.0.0.2", "127.0.0.1.nip.io",
                          "[::2]", "[::1", "[::1]x", "0.0.0.0", "localhost.evil.example"})
    EXPECT_FALSE(host_allowed(bad)) << bad;
}

TEST(Layers, Exemptions) {
  for (const char* p : {"/api/health", "/api/register", "/api/assets/x/file", "/api/nothing/file",
                        "/api/assets/x/thumbnail", "/api", "/", "/index.html", "/apix/catalog"})
    EXPECT_TRUE(auth_exempt(p)) << p;
  // Exemption goes by exact path here: "/api/health" needs no token, "/api/health/" does.
  for (const char* p : {"/api/health/", "/api/catalog", "/api/", "/api/register/", "/api/save"})
    EXPECT_FALSE(auth_exempt(p)) << p;
}

TEST(Layers, BearerHeader) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::optional<std::string> header;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"Bearer 0123456789abcdef", true},
      {"bearer 0123456789abcdef", false},
      {"Bearer  0123456789abcdef", false},
      {"Bearer 0123456789abcdef ", false},
      {"Bearer 0123456789abcdeF", false},
      {"Bearer 0123456789abcde", false},
      {"0123456789abcdef", false},
      {"Basic 0123456789abcdef", false},
      {"Bearer\t0123456789abcdef", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    // A null pointer stands for a request with no such header, which differs from an empty value.
    const std::string* h = tc.header ? &*tc.header : nullptr;
    EXPECT_EQ(auth_allows("/api/catalog", h, token), tc.allowed) << tc.header.value_or("(none)");
  }
  // The token ends in the same control byte, so a plain comparison would match; the header is
  // refused all the same.
  std::string with_control = "Bearer 0123456789abcdef\x01";
  EXPECT_FALSE(auth_allows("/api/catalog", &with_control, token + "\x01"));
}

TEST(Layers, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace tavrin::api
