// Test support: the fake model server (tests/fake_ollama.py) in a child process and capture of log
// lines.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

// POSIX leaves this declaration to the program. posix_spawnp receives it below, so the child runs
// with the test's own environment.
extern char** environ;

namespace tavrin::testing {

// A blocking HTTP call for the control interface of the fake server.
inline std::string http_call(const std::string& url, const std::string* post_body) {
  CURL* e = curl_easy_init();
  std::string out;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The asterisk turns proxies off for every host, so a proxy set in the environment cannot take
  // over calls to the loopback address.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything but the full byte count would make curl abort the
  // transfer.
  auto write = +[](char* d, size_t s, size_t n, void* u) -> size_t {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  };
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  // Without a body the handle keeps its default method, GET; setting POSTFIELDS switches it to
  // POST. curl keeps only the pointer, so the string must outlive the transfer.
  if (post_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  CURLcode rc = curl_easy_perform(e);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) throw std::runtime_error("control call failed: " + url);
  return out;
}

class FakeOllama {
 public:
  explicit FakeOllama(std::vector<std::string> extra_args = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Port 0 is passed because the real port is learned from the child's first output line.
    std::vector<std::string> args = {"python3", TAVRIN_SOURCE_DIR "/tests/fake_ollama.py", "--port",
                                     "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the fake model server");
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent has closed its write end by now, so a child that exits early makes read return 0
    // instead of blocking for good.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.rfind("LISTENING ", 0) != 0) throw std::runtime_error("fake server: " + line);
    // The prefix is 10 characters long, so "LISTENING 40123" yields 40123.
    port_ = std::stoi(line.substr(10));
  }
  ~FakeOllama() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // A copy would signal and reap the same process a second time.
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void configure_value(const json::value& cfg) {
    std::string body = json::to_compact(cfg);
    http_call(url() + "/_fake/config", &body);
  }
  void configure(const std::string& cfg_json) { http_call(url() + "/_fake/config", &cfg_json); }
  void reset() {
    std::string empty = "{}";
    http_call(url() + "/_fake/reset", &empty);
  }
  // A reply that does not parse gives an empty array, so the caller's size check fails.
  json::array requests() {
    auto v = json::parse_strict(http_call(url() + "/_fake/requests", nullptr));
    return v ? v->as_array() : json::array{};
  }
  json::object stats() {
    auto v = json::parse_strict(http_call(url() + "/_fake/stats", nullptr));
    return v ? v->as_object() : json::object{};
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
inline int closed_port() {
  // The zeroed address asks for port 0, so bind picks a free port and getsockname reads it back.
  // The socket never listens.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace tavrin::testing
