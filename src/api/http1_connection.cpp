// HTTP/1.1 on one connection: read a head, hand the request to the service with a body source
// that reads only when asked, write the answer, repeat while the connection may be kept.
//
// A body the handler did not read is drained when at most 64 KiB remain (the connection is
// kept); otherwise the answer carries `connection: close` and the connection ends with a
// lingering close, so the client still reads the answer instead of a reset.
//
// A streamed answer (an event stream) is sent in chunks as its pieces come (close-delimited to an
// HTTP/1.0 client) and is the connection's last: while it runs, the connection only watches for
// the client going away, and it closes when the stream ends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>

#include "api/connection.hpp"
#include "api/file_body.hpp"
#include "base/text.hpp"

namespace tavrin::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Parser = http::request_parser<http::buffer_body>;

constexpr uint64_t kDrainLimit = 64 * 1024;
constexpr size_t kScratch = 64 * 1024;

// No status line without a body: 1xx, 204, 304.
bool status_has_body(uint16_t s) { return !(s < 200 || s == 204 || s == 304); }

void append_header_value(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

std::string serialize_head(const Response& res, bool keep_alive, bool http10) {
  std::string head;
  head.reserve(128 + res.headers.size() * 48);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason_phrase(res.status);
  head += "\r\n";
  for (const auto& h : res.headers) {
    head += h.name;
    head += ": ";
    append_header_value(head, h.value);
    head += "\r\n";
  }
  if (res.stream) {
    if (!http10) head += "transfer-encoding: chunked\r\n";
  } else if (status_has_body(res.status)) {
    head += "content-length: ";
    head += std::to_string(res.body_size());
    head += "\r\n";
  }
  if (!keep_alive)
    head += "connection: close\r\n";
  else if (http10)
    head += "connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

class Http1Body final : public BodySource {
 public:
  Http1Body(Connection& conn, Parser& parser, bool expects_continue)
      : conn_(conn), parser_(parser), expects_continue_(expects_continue) {}

  Task<Result<std::string_view>> read_some() override {
    if (failed_) co_return fail(ErrorKind::Io, "the request body could not be read");
    if (expects_continue_ && !continue_sent_ && !parser_.is_done()) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_.arm(conn_.options.progress_timeout);
      boost::system::error_code ec;
      auto op = asio::async_write(conn_.socket, asio::buffer(kContinue.data(), kContinue.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      conn_.disarm();
      if (ec) {
        failed_ = true;
        co_return fail(ErrorKind::Io, ec.message());
      }
    }
    for (;;) {
      if (parser_.is_done()) co_return std::string_view{};
      if (!scratch_) scratch_ = std::make_unique<char[]>(kScratch);
      auto& body = parser_.get().body();
      body.data = scratch_.get();
      body.size = kScratch;
      conn_.arm(conn_.options.progress_timeout);
      boost::system::error_code ec;
      auto op = http::async_read_some(conn_.socket, conn_.buffer, parser_,
                                      asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      conn_.disarm();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return fail(ErrorKind::Io, ec.message());
      }
      size_t n = kScratch - body.size;
      if (n > 0) co_return std::string_view(scratch_.get(), n);
    }
  }

  std::optional<uint64_t> declared_length() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return *n;
  }

  bool failed() const { return failed_; }
  bool continue_sent() const { return continue_sent_; }

 private:
  Connection& conn_;
  Parser& parser_;
  bool expects_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  std::unique_ptr<char[]> scratch_;  // allocated on the first read
};

Task<bool> write_all(Connection& conn, std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
  conn.arm(conn.options.progress_timeout);
  boost::system::error_code ec;
  auto op = asio::async_write(conn.socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  conn.disarm();
  co_return !ec;
}

// Holds back (true) or lets go (false) partial segments of the connection's socket.
void set_cork(Connection& conn, bool on) {
  int value = on ? 1 : 0;
  (void)::setsockopt(conn.socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Sends a body kept in a file straight from the page cache; each step has the progress deadline.
Task<bool> send_file(Connection& conn, const FileBody& file) {
  boost::system::error_code ec;
  conn.socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int socket = conn.socket.native_handle();
  off_t at = 0;
  const auto size = static_cast<off_t>(file.size());
  while (at < size) {
    conn.arm(conn.options.progress_timeout);
    ssize_t n = ::sendfile(socket, file.fd(), &at, static_cast<size_t>(size - at));
    if (n > 0) continue;
    if (n == 0) co_return false;  // the file is shorter than its answer says
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto op = conn.socket.async_wait(tcp::socket::wait_write,
                                     asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) co_return false;
  }
  conn.disarm();
  co_return true;
}

// Shuts down sending and discards what the client still sends for a short while, so that it
// reads the answer before the connection goes.
Task<void> lingering_close(Connection& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  conn.arm(conn.options.linger_timeout);
  static thread_local char sink[16 * 1024];
  for (;;) {
    auto op = conn.socket.async_read_some(asio::buffer(sink),
                                          asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) break;
  }
}

// Reads and discards the rest of the body while at most `budget` bytes of it arrive; true when
// the body ended within that.
Task<bool> drain(Connection& conn, Parser& parser, uint64_t budget) {
  static thread_local char sink[kScratch];
  uint64_t seen = 0;
  while (!parser.is_done()) {
    if (seen > budget) co_return false;
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    conn.arm(conn.options.progress_timeout);
    boost::system::error_code ec;
    auto op = http::async_read_some(conn.socket, conn.buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    conn.disarm();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    seen += sizeof sink - parser.get().body().size;
  }
  co_return true;
}

// The value of the first header `lower_name` in a raw head, without its leading blanks but with
// any trailing ones (the parser would trim those).
std::optional<std::string> raw_header_value(std::string_view head, std::string_view lower_name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    pos += 2;
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = head.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), lower_name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      return std::string(v);
    }
    pos = eol;
  }
  return std::nullopt;
}

// An answer to a request that could not even be parsed; the connection then closes.
Task<void> refuse_and_close(Connection& conn, uint16_t status) {
  Response res = empty_response(status);
  std::string head = serialize_head(res, false, false);
  auto op = write_all(conn, head, {});
  co_await std::move(op);
  auto close = lingering_close(conn);
  co_await std::move(close);
}

// How gathering a request head ended.
struct HeadRead {
  enum class Outcome { Ended, TooLarge, Complete };
  Outcome outcome = Outcome::Ended;
  size_t length = 0;  // bytes of the head, its final blank line included, when Complete
};

// Waits for a request to begin (idle deadline), then gathers its whole head in the connection's
// buffer (header deadline). Ended when the connection closes or fails first.
Task<HeadRead> read_head(Connection& conn) {
  boost::system::error_code ec;
  if (conn.buffer.size() == 0) {
    conn.arm(conn.options.idle_timeout);
    auto op = conn.socket.async_read_some(conn.buffer.prepare(8192),
                                          asio::redirect_error(asio::use_awaitable, ec));
    size_t n = co_await std::move(op);
    if (ec) co_return HeadRead{};
    conn.buffer.commit(n);
  }
  // Gather the whole head, then parse it; the raw bytes are kept for the one header whose
  // exact value matters (a credential must match byte for byte, trailing blanks included).
  conn.arm(conn.options.header_timeout);
  HeadRead head;
  for (;;) {
    auto data = conn.buffer.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    size_t end = got.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      head.length = end + 4;
      head.outcome = HeadRead::Outcome::Complete;
      if (head.length > conn.options.max_header_bytes) head.outcome = HeadRead::Outcome::TooLarge;
      break;
    }
    if (got.size() > conn.options.max_header_bytes) {
      head.outcome = HeadRead::Outcome::TooLarge;
      break;
    }
    auto op = conn.socket.async_read_some(conn.buffer.prepare(8192),
                                          asio::redirect_error(asio::use_awaitable, ec));
    size_t n = co_await std::move(op);
    if (ec) co_return HeadRead{};
    conn.buffer.commit(n);
  }
  conn.disarm();
  co_return head;
}

// A request built from its head, with what the connection needs to know about it afterwards.
struct Http1Request {
  Request req;  // body not yet attached
  bool expects_continue = false;
  bool http10 = false;
  bool keep_alive = false;
};

// Parses the head gathered at the front of the buffer (`length` bytes) and consumes it. nullopt
// when it is not a valid head, which includes a head with more than one Host line: a front end
// and this server could each take a different one, so the request is refused as HTTP/1.1 asks.
std::optional<Http1Request> parse_head(Connection& conn, Parser& parser, size_t length) {
  std::string_view raw_head(static_cast<const char*>(conn.buffer.data().data()), length);
  std::optional<std::string> raw_authorization = raw_header_value(raw_head, "authorization");
  boost::system::error_code ec;
  size_t used = parser.put(asio::buffer(raw_head.data(), raw_head.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  conn.buffer.consume(used);

  auto& head = parser.get();
  Http1Request out;
  Request& req = out.req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.headers.reserve(8);
  int hosts = 0;
  for (const auto& field : head) {
    std::string name = ascii_lower(field.name_string());
    if (name == "host" && ++hosts > 1) return std::nullopt;
    if (name == "expect" && ascii_iequals(field.value(), "100-continue"))
      out.expects_continue = true;
    if (name == "authorization" && raw_authorization) {
      req.headers.push_back({std::move(name), std::move(*raw_authorization)});
      raw_authorization.reset();
      continue;
    }
    req.headers.push_back({std::move(name), std::string(field.value())});
  }
  out.http10 = head.version() == 10;
  out.keep_alive = head.keep_alive();
  return out;
}

// The service's answer: the fast one when it has one, else the handler's.
Task<Response> answer(const ApiService& service, Request& req) {
  std::optional<Response> now = answer_now_guarded(service, req);
  if (now) co_return std::move(*now);
  auto op = handle_guarded(service, req);
  co_return co_await std::move(op);
}

// A body left unread must not be taken for the next request: drain it when little is left
// (before answering, so the answer can say whether the connection stays), else close. True when
// the connection must end with a lingering close.
Task<bool> settle_unread_body(Connection& conn, Parser& parser, const Http1Body& body,
                              bool expects_continue, bool keep_alive, const Response& res) {
  if (parser.is_done()) co_return false;
  auto remaining = parser.content_length_remaining();
  bool client_waits = expects_continue && !body.continue_sent();
  bool small = !remaining || *remaining <= kDrainLimit;
  bool drained = false;
  if (!body.failed() && !client_waits && small && keep_alive && !res.close) {
    auto op = drain(conn, parser, kDrainLimit);
    drained = co_await std::move(op);
  }
  co_return !drained;
}

// Writes the answer (without its body to a HEAD request). When the connection is not kept it
// ends here: with a lingering close when input may still arrive (`linger`), else by shutting
// down sending. True when the next request may follow.
Task<bool> write_answer(Connection& conn, const Response& res, bool head_only, bool keep_alive,
                        bool http10, bool linger) {
  std::string out_head = serialize_head(res, keep_alive, http10);
  std::string_view out_body = head_only ? std::string_view{} : res.body_view();
  // A body sent from a file goes out corked with its head: with TCP_NODELAY alone every step of
  // sendfile ended in a short segment, and 10 clients of the 17.7 MB gzip catalog got 300
  // answers a second instead of 430-570.
  const bool cork = res.file_body && !head_only;
  if (cork) set_cork(conn, true);
  auto write = write_all(conn, out_head, out_body);
  bool written = co_await std::move(write);
  if (written && cork) {
    auto send = send_file(conn, *res.file_body);
    written = co_await std::move(send);
  }
  if (cork) set_cork(conn, false);  // what is held goes out now
  if (!written) co_return false;
  if (keep_alive) co_return true;
  if (linger) {
    auto op = lingering_close(conn);
    co_await std::move(op);
  } else {
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return false;
}

// Ends `stream` once the client closes its side or the connection breaks. What the client sends
// meanwhile is discarded: a streamed answer is the connection's last.
Task<void> cancel_when_client_leaves(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<StreamBody> stream) {
  std::array<char, 1024> sink;
  for (;;) {
    boost::system::error_code ec;
    auto op = conn->socket.async_read_some(asio::buffer(sink),
                                           asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) break;
  }
  stream->cancel();
}

// Sends a streamed answer: the head, then each piece as a chunk, until the stream ends (then the
// last chunk) or the client goes.
Task<void> write_stream(std::shared_ptr<Connection> conn, const Response& res, bool head_only,
                        bool http10) {
  std::shared_ptr<StreamBody> stream = res.stream;
  std::string head = serialize_head(res, false, http10);
  auto write_head = write_all(*conn, head, {});
  bool ok = co_await std::move(write_head);
  if (!ok || head_only) {
    stream->cancel();
    co_return;
  }
  auto watch = cancel_when_client_leaves(conn, stream);
  asio::co_spawn(conn->socket.get_executor(), std::move(watch), asio::detached);
  for (;;) {
    auto next = stream->next();
    std::optional<std::string> piece = co_await std::move(next);
    if (conn->stopped) break;
    if (!piece) {
      if (!http10) {
        auto last = write_all(*conn, "0\r\n\r\n", {});
        co_await std::move(last);
      }
      break;
    }
    if (piece->empty()) continue;
    if (!http10) {
      char size[20];
      auto r = std::to_chars(size, size + sizeof size, piece->size(), 16);
      piece->insert(0, "\r\n").insert(0, size, static_cast<size_t>(r.ptr - size));
      piece->append("\r\n");
    }
    auto write = write_all(*conn, *piece, {});
    bool written = co_await std::move(write);
    if (!written) break;
  }
  stream->cancel();
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Task<void> serve_http1(std::shared_ptr<Connection> conn) {
  for (;;) {
    Parser parser;
    parser.body_limit(boost::none);  // readers apply the service's limit themselves
    parser.header_limit(conn->options.max_header_bytes);
    auto read = read_head(*conn);
    HeadRead got = co_await std::move(read);
    if (got.outcome == HeadRead::Outcome::Ended) co_return;
    if (got.outcome == HeadRead::Outcome::TooLarge) {
      auto op = refuse_and_close(*conn, 431);
      co_await std::move(op);
      co_return;
    }
    std::optional<Http1Request> parsed = parse_head(*conn, parser, got.length);
    if (!parsed) {
      auto op = refuse_and_close(*conn, 400);
      co_await std::move(op);
      co_return;
    }
    Request& req = parsed->req;
    Http1Body body(*conn, parser, parsed->expects_continue);
    req.body = &body;

    auto answer_op = answer(conn->service, req);
    Response res = co_await std::move(answer_op);

    if (res.stream) {
      // The request of a stream has no body worth waiting for; its answer ends the connection.
      auto op = write_stream(conn, res, req.method == "HEAD", parsed->http10);
      co_await std::move(op);
      co_return;
    }

    bool keep_alive = parsed->keep_alive;
    auto settle =
        settle_unread_body(*conn, parser, body, parsed->expects_continue, keep_alive, res);
    bool linger = co_await std::move(settle);
    if (body.failed() || linger || res.close) keep_alive = false;

    auto write = write_answer(*conn, res, req.method == "HEAD", keep_alive, parsed->http10,
                              linger || !parser.is_done());
    bool next = co_await std::move(write);
    if (!next) co_return;
  }
}

}  // namespace tavrin::api
