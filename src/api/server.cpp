#include "api/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <mutex>
#include <set>

#include "api/peer_user.hpp"
#include "base/log.hpp"

namespace tavrin::api {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

spdlog::logger& logger() {
  static auto& l = log::get("tavrin_desktop::server");
  return l;
}

// A quarter of the shortest timeout, so an expired deadline is noticed within about one period.
// The clamp limits both busy waking and delay: 200 ms gives 50 ms, 20 ms gives 10 ms instead of 5,
// and 30 s gives 1000 ms.
std::chrono::milliseconds watchdog_period(const ServerOptions& o) {
  auto shortest =
      std::min({o.idle_timeout, o.header_timeout, o.progress_timeout, o.linger_timeout});
  auto p = shortest / 4;
  return std::clamp(p, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// Refusals are logged once per user id, and a failing lookup once, so a flood of connections
// cannot flood the log.
class RefusalLog {
 public:
  void refused(uid_t uid, uid_t own) {
    std::lock_guard lk(mu_);
    // insert() reports false for an id already in the set, which is what keeps each id to one
    // line.
    if (!users_.insert(uid).second) return;
    logger().warn("Refused connections from user id {}: the API serves only user id {}", uid, own);
  }
  void unknown(const std::string& why) {
    std::lock_guard lk(mu_);
    if (lookup_failed_) return;
    lookup_failed_ = true;
    logger().error("Cannot tell which user opened a connection ({}); refusing it", why);
  }

 private:
  // One static log serves connections on all io threads, hence the lock.
  std::mutex mu_;
  std::set<uid_t> users_;
  bool lookup_failed_ = false;
};

// True when the connection was opened by the user this program runs as.
bool opened_by_own_user(const tcp::socket& socket) {
  static RefusalLog refusals;
  static const uid_t own = ::geteuid();
  boost::system::error_code ec1, ec2;
  tcp::endpoint local = socket.local_endpoint(ec1);
  tcp::endpoint peer = socket.remote_endpoint(ec2);
  if (ec1 || ec2) return false;  // already gone
  Result<uid_t> uid = loopback_peer_uid(local, peer);
  if (!uid) {
    // A peer that closed at once is no news; anything else means the check cannot work here.
    if (uid.error().kind != ErrorKind::NotFound) refusals.unknown(uid.error().message);
    return false;
  }
  if (*uid == own) return true;
  refusals.refused(*uid, own);
  return false;
}

// The user check comes before any byte is read. Every path out calls stop(), which also lets the
// watchdog finish.
Task<void> handle_connection(std::shared_ptr<Connection> conn) {
  if (conn->options.same_user_only && !opened_by_own_user(conn->socket)) {
    conn->stop();
    co_return;
  }
  auto dog = conn->watchdog(watchdog_period(conn->options));
  // Spawned on the socket's own executor, so it shares the connection's thread. It sleeps one
  // period before its first look at the deadline.
  asio::co_spawn(conn->socket.get_executor(), std::move(dog), asio::detached);
  // The first bytes tell the protocol: the HTTP/2 client preface, or anything else for HTTP/1.1.
  conn->arm(conn->options.idle_timeout);
  bool http2 = false;
  for (;;) {
    auto data = conn->buffer.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    // Compares only what has arrived. An empty buffer or "PRI * HT" still matches and reads on;
    // "POST" differs at its second byte and means HTTP/1.1. Nothing is consumed, so the chosen
    // protocol finds these bytes still in the buffer.
    size_t n = std::min(got.size(), kH2Preface.size());
    if (got.substr(0, n) != kH2Preface.substr(0, n)) break;
    if (got.size() >= kH2Preface.size()) {
      http2 = true;
      break;
    }
    boost::system::error_code ec;
    auto op = conn->socket.async_read_some(conn->buffer.prepare(4096),
                                           asio::redirect_error(asio::use_awaitable, ec));
    size_t read = co_await std::move(op);
    // Covers a peer that closed as well as the watchdog closing the socket under this read.
    if (ec) {
      conn->stop();
      co_return;
    }
    conn->buffer.commit(read);
  }
  if (http2) {
    auto op = serve_http2(conn);
    co_await std::move(op);
  } else {
    auto op = serve_http1(conn);
    co_await std::move(op);
  }
  conn->stop();
}

}  // namespace

// May be called repeatedly. The flag is set before the timer is cancelled, so the woken watchdog
// sees it and ends.
void Connection::stop() {
  if (stopped) return;
  stopped = true;
  timer.cancel();
  boost::system::error_code ec;
  socket.close(ec);
}

Task<void> Connection::watchdog(std::chrono::milliseconds period) {
  // Keeps the connection alive while this coroutine is suspended.
  auto self = shared_from_this();
  while (!stopped) {
    timer.expires_after(period);
    // A cancelled wait lands here as an error; `stopped`, not the error, decides whether to go on.
    boost::system::error_code ec;
    auto op = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (stopped) break;
    if (Clock::now() >= deadline) {
      if (on_timeout) {
        // The hook is taken out before it runs, so it fires once and may install a successor. The
        // linger timeout then gives it time to finish; if that passes with no hook set, the socket
        // is closed.
        auto hook = std::move(on_timeout);
        on_timeout = nullptr;
        arm(options.linger_timeout);
        hook();
        continue;
      }
      // Set before closing, so it is already true when the pending operations fail.
      timed_out = true;
      boost::system::error_code ignored;
      socket.close(ignored);
      break;
    }
  }
}

// Turns an exception from a handler into a logged 500, so one bad request does not end the
// connection's coroutine.
Task<Response> handle_guarded(const ApiService& service, Request& req) {
  try {
    auto op = service.handle(req);
    Response r = co_await std::move(op);
    co_return r;
  } catch (const std::exception& e) {
    logger().error("request {} {} failed: {}", req.method, req.path(), e.what());
  }
  co_return empty_response(500);
}

std::optional<Response> answer_now_guarded(const ApiService& service, Request& req) {
  // Only targets that begin with a slash go on; "*" or a full URL gets 400.
  if (req.target.empty() || req.target.front() != '/') return empty_response(400);
  try {
    return service.answer_now(req);
  } catch (const std::exception& e) {
    logger().error("request {} {} failed: {}", req.method, req.path(), e.what());
  }
  return empty_response(500);
}

Server::Server(std::shared_ptr<const ApiService> service, ServerOptions options)
    : service_(std::move(service)), options_(options) {
  // The API serves a handful of local clients. A thread per core on a large machine gave each
  // connection a thread of its own, which then slept and was woken again for every request: at
  // ten connections on fifteen cores four threads answered 1.8x the conditional catalog requests
  // of fifteen (each thread finds several requests at each wake), and as many full answers.
  unsigned n = options_.threads;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() { stop(); }

Status Server::bind(uint16_t port) {
  // Used only for this synchronous lookup; it is never run.
  asio::io_context resolve_ctx;
  tcp::resolver resolver(resolve_ctx);
  boost::system::error_code ec;
  auto results = resolver.resolve("127.0.0.1", std::to_string(port),
                                  tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(ErrorKind::Io, "could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    auto acceptor = std::make_unique<tcp::acceptor>(*contexts_[0]);
    tcp::endpoint ep = entry.endpoint();
    // Each step runs only if the one before it succeeded. After a failure the acceptor is
    // destroyed and the next address starts with a fresh `last`.
    acceptor->open(ep.protocol(), last);
    if (!last) acceptor->set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor->bind(ep, last);
    if (!last) acceptor->listen(1024, last);
    if (last) continue;
    // Read back from the socket, since port 0 lets the system choose the number.
    port_ = acceptor->local_endpoint().port();
    acceptor_ = std::move(acceptor);
    return {};
  }
  return fail_os(last.value());
}

void Server::start() {
  if (started_ || !acceptor_) return;
  started_ = true;
  auto loop = accept_loop();
  asio::co_spawn(*contexts_[0], std::move(loop), asio::detached);
  for (auto& ctx : contexts_) {
    asio::io_context* c = ctx.get();
    threads_.emplace_back([c] {
      // Without the guard, run() would return at once on a context that has no connection yet.
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

// The threads are joined first so that nothing runs while state is torn down, and the acceptor
// goes before the context it belongs to. The contexts are gone afterwards; serving again takes a
// new Server.
void Server::stop() {
  if (!started_) {
    acceptor_.reset();
    return;
  }
  started_ = false;
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  acceptor_.reset();
  // Destroying the contexts destroys the connections' suspended coroutines.
  contexts_.clear();
}

Task<void> Server::accept_loop() {
  for (;;) {
    // Round robin: with 4 contexts the sockets go to 0, 1, 2, 3, 0. The loop itself stays on
    // context 0.
    asio::io_context& ctx = *contexts_[next_++ % contexts_.size()];
    boost::system::error_code ec;
    auto op = acceptor_->async_accept(ctx, asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(op);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      // Out of descriptors or a connection that died in the queue: try again shortly.
      auto nap = asio::steady_timer(acceptor_->get_executor(), std::chrono::milliseconds(20));
      auto wait = nap.async_wait(asio::use_awaitable);
      co_await std::move(wait);
      continue;
    }
    boost::system::error_code ignored;
    // Sends small answers at once instead of waiting to fill a packet; a failure here costs only
    // speed.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket), *service_, options_);
    auto serve = handle_connection(std::move(conn));
    asio::co_spawn(ctx, std::move(serve), asio::detached);
  }
}

Task<Status> start_server(std::shared_ptr<AppState> state, uint16_t port, std::string token,
                          std::optional<fs::path> dashboard, std::shared_ptr<EventFeed> feed,
                          std::function<void()> serving) {
  std::optional<fs::path> served;
  if (dashboard) {
    std::error_code ec;
    bool present = fs::exists(*dashboard, ec);
    if (present && !ec) {
      logger().info("Serving dashboard from {}", dashboard->string());
      served = dashboard;
    }
  }
  auto service = std::make_shared<const ApiService>(std::move(state), std::move(token),
                                                    std::move(served), std::move(feed));
  auto server = std::make_unique<Server>(service);
  if (auto st = server->bind(port); !st) co_return st;
  logger().info("Server listening on http://localhost:{}", port);
  server->start();
  if (serving) serving();
  // The server runs for the life of the process; there is no shutdown.
  for (;;) {
    auto nap = sleep_for(std::chrono::hours(24));
    co_await std::move(nap);
  }
}

}  // namespace tavrin::api
