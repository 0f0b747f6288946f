// What every accepted connection shares, whichever protocol it speaks: the socket, the bytes read
// but not yet consumed, the server's time limits and a deadline watchdog.
//
// The watchdog wakes periodically and closes the socket once the connection's deadline has
// passed; arming it is a plain store, so a request costs no timer operations. A deadline covers
// the wait for a new request (idle), the reading of a request head (header), and each step of
// reading a body or writing an answer (progress); none runs while a handler works.
//
// Thread-safety: a connection and everything in it run on the one thread of its io_context.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "api/service.hpp"
#include "base/runtime.hpp"

namespace tavrin::api {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ServerOptions {
  std::chrono::milliseconds idle_timeout{60'000};      // between requests
  std::chrono::milliseconds header_timeout{15'000};    // first byte to end of a request head
  std::chrono::milliseconds progress_timeout{30'000};  // each body read or answer write
  std::chrono::milliseconds linger_timeout{2'000};     // discarding input before a close
  unsigned threads = 0;                                // 0: one per core, up to four
  uint32_t max_header_bytes = 32 * 1024;
  // Serve only connections opened by the user the program runs as (api/peer_user.hpp); others,
  // and connections whose owner cannot be told, are closed before a byte is read.
  bool same_user_only = true;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, const ApiService& svc, const ServerOptions& opt)
      : socket(std::move(s)), timer(socket.get_executor()), service(svc), options(opt) {}

  tcp::socket socket;
  asio::steady_timer timer;
  boost::beast::flat_buffer buffer;
  const ApiService& service;
  const ServerOptions& options;
  Clock::time_point deadline = Clock::time_point::max();
  bool stopped = false;
  bool timed_out = false;
  // When set, called once instead of closing when the deadline passes (HTTP/2 says goodbye with
  // GOAWAY); the socket is closed if the deadline passes again.
  std::function<void()> on_timeout;

  void arm(std::chrono::milliseconds d) { deadline = Clock::now() + d; }
  void disarm() { deadline = Clock::time_point::max(); }
  // Ends the watchdog and closes the socket.
  void stop();
  // Runs until stop() or until the deadline passes (then the socket is closed).
  Task<void> watchdog(std::chrono::milliseconds period);
};

// service.handle(), with anything thrown turned into an empty 500.
Task<Response> handle_guarded(const ApiService& service, Request& req);
// service.answer_now(), likewise; a request whose target is not a path ("/...") gets an empty 400
// here, before any route sees it.
std::optional<Response> answer_now_guarded(const ApiService& service, Request& req);

// The protocols. Both return when the connection is finished.
Task<void> serve_http1(std::shared_ptr<Connection> conn);
Task<void> serve_http2(std::shared_ptr<Connection> conn);

}  // namespace tavrin::api
