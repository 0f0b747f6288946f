// The listener over real sockets: keep-alive, pipelining, what happens to a body nobody read,
// 100-continue, time limits and the head checks. Routes themselves are covered by the
// integration tests against the real program.
#include "api/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/uuid.hpp"
#include "support/runtime.hpp"

namespace tavrin::api {
namespace {

const std::string kToken = "secret-token";

// One parsed response. Header names are kept as the server sent them, so the lower-case lookups in
// the tests rely on it writing them that way.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// A blocking HTTP client over one connection. It does no more than the tests need: it sends raw
// bytes, so malformed requests are possible, and reads one response at a time.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  // Reads one response; status 0 when the connection ended first.
  Reply read_reply(bool head = false) {
    Reply r;
    boost::system::error_code ec;
    // May read past the blank line. n counts up to its end, and the rest stays in buf_ for the
    // body or for the next pipelined response.
    size_t n = asio::read_until(socket_, asio::dynamic_buffer(buf_), "\r\n\r\n", ec);
    if (ec) return r;
    std::string text = buf_.substr(0, n);
    buf_.erase(0, n);
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    r.status = std::stoi(text.substr(9, 3));
    size_t pos = text.find("\r\n") + 2;
    // The last two bytes are the blank line's CRLF. A head with no headers, such as a bare 100
    // response, starts there and skips the loop.
    while (pos < text.size() - 2) {
      size_t eol = text.find("\r\n", pos);
      std::string line = text.substr(pos, eol - pos);
      size_t colon = line.find(':');
      r.headers[line.substr(0, colon)] = line.substr(colon + 2);
      pos = eol + 2;
    }
    // A HEAD answer gives the length of a body that doesn't follow; waiting for it would block or
    // swallow the next response. Without a content-length the body is taken as empty.
    size_t len =
        !head && r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // Part of the body may have come with the head, so just the missing bytes are read. With 4 of
    // 11 bytes buffered it waits for 7.
    if (buf_.size() < len)
      asio::read(socket_, asio::dynamic_buffer(buf_), asio::transfer_exactly(len - buf_.size()),
                 ec);
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // True when the server closed the connection (EOF or reset) without sending anything more.
  bool closed_by_server() {
    char c;
    boost::system::error_code ec;
    // Bytes left from an earlier read mean that the server did send something more.
    if (!buf_.empty()) return false;
    // Blocks until the server sends or closes, with no time limit of its own.
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // Bytes received but not yet consumed, kept from one call to the next.
  std::string buf_;
};

// Gives each test its own server, catalog and directory, with time limits short enough to wait
// out.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_runtime();
    // The random name keeps test programs running at the same time out of each other's files.
    root_ = fs::temp_directory_path() / ("tavrin-server-" + uuid_v4());
    fs::create_directories(root_ / "inbox");
    TavrinConfig config;
    config.root_path = root_.string();
    config.token = kToken;
    auto catalog = std::make_shared<CatalogStore>(root_);
    state_ = std::make_shared<AppState>(config, catalog, nullptr);
    ServerOptions options;
    // Short for the tests that wait for it to run out. The idle limit stays longer, so a pause
    // between two requests doesn't end a connection under test.
    options.header_timeout = std::chrono::milliseconds(300);
    options.idle_timeout = std::chrono::milliseconds(2000);
    options.linger_timeout = std::chrono::milliseconds(300);
    options.threads = 2;
    // Small enough that the 5000-byte header in HeadChecks goes over it.
    options.max_header_bytes = 4096;
    auto service = std::make_shared<const ApiService>(state_, kToken, std::nullopt);
    server_ = std::make_unique<Server>(service, options);
    // Port 0 lets the system pick a free one, which the tests then read from port().
    ASSERT_TRUE(server_->bind(0));
    server_->start();
  }
  void TearDown() override {
    // The server goes before the directory it works in is removed. This also runs when SetUp
    // failed, where the pointer may still be null.
    server_.reset();
    fs::remove_all(root_);
  }

  // extra must hold whole header lines, each with its CRLF, because the blank line is added right
  // after it.
  static std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
           "\r\n";
  }

  fs::path root_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Client c(server_->port());
  c.send(get("/api/health"));
  Reply a = c.read_reply();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}");
  EXPECT_EQ(a.headers["content-type"], "application/json");
  // Three requests in one write come back in order.
  c.send(get("/api/register") + get("/api/nothing", "Authorization: Bearer " + kToken + "\r\n") +
         get("/api/health"));
  // Each initializer is finished before the next begins, so r1, r2 and r3 follow the order on the
  // wire. The second request carries the token to get past the guard and reach the 404.
  Reply r1 = c.read_reply(), r2 = c.read_reply(), r3 = c.read_reply();
  EXPECT_EQ(r1.body, "{\"token\":\"secret-token\"}");
  EXPECT_EQ(r2.status, 404);
  EXPECT_EQ(r2.body, "");
  EXPECT_EQ(r3.status, 200);
  // HEAD: the GET answer's length, no body.
  c.send("HEAD /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/api/health"));
  // The argument tells the client not to wait for the 11 bytes that the header announces.
  Reply h = c.read_reply(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "11");
  Reply after = c.read_reply();
  EXPECT_EQ(after.body, "{\"ok\":true}");  // nothing of a HEAD body came before it
}

TEST_F(ServerTest, SmallUnreadBodyIsDrainedAndTheConnectionKept) {
  Client c(server_->port());
  std::string body(5000, 'x');
  // Refused by the token guard before anything reads the body.
  c.send(
      "POST /api/save HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5000\r\n\r\n" +
      body + get("/api/health"));
  Reply refused = c.read_reply();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"Unauthorized\"}");
  // No connection header means that the server means to go on. The health request is already
  // behind the body, so the server has to skip exactly 5000 bytes to find it.
  EXPECT_EQ(refused.headers.count("connection"), 0u);
  Reply next = c.read_reply();
  EXPECT_EQ(next.status, 200);  // the body was not taken for the next request
}

TEST_F(ServerTest, LargeUnreadBodyEndsWithAnAnswerAndAClose) {
  Client c(server_->port());
  std::string head =
      "POST /api/save HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
      "Content-Length: 10000000\r\n\r\n";
  // Sends 200000 of the 10000000 bytes declared and then stops, so a server that waited for the
  // whole body before answering would hang.
  c.send(head + std::string(200000, 'x'));
  Reply refused = c.read_reply();
  EXPECT_EQ(refused.status, 401);
  // Closing a socket with unread input can reset the connection and lose an answer on its way, so
  // getting the 401 here matters as much as the close after it.
  EXPECT_EQ(refused.headers["connection"], "close");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  {
    Client c(server_->port());
    c.send(
        "POST /api/save HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n"
        "Expect: 100-continue\r\n\r\n");
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 401);  // no 100 before it
    // A client told no may leave out the body it announced. The server can't know whether the next
    // bytes are body or a new request, so the connection can't be reused.
    EXPECT_EQ(r.headers["connection"], "close");
  }
  {
    Client c(server_->port());
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--b--\r\n";
    c.send("POST /api/save HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    // The interim response has no content-length, so read_reply takes no body and the final answer
    // is left for the second call.
    Reply cont = c.read_reply();
    EXPECT_EQ(cont.status, 100);
    c.send(body);
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    // The form has a field but no file. The route reports that in the body with status 200, so the
    // status alone doesn't show success.
    EXPECT_EQ(r.body, "{\"error\":\"No file provided\"}");
  }
}

TEST_F(ServerTest, ChunkedBodyIsRead) {
  Client c(server_->port());
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a.PNG\"\r\n\r\nPNGDATA\r\n--b--";
  std::string chunked;
  // Chunks of 7 bytes cut through the delimiters and headers of the form, so the parser gets them
  // in fragments that don't follow its lines.
  for (size_t i = 0; i < body.size(); i += 7) {
    std::string piece = body.substr(i, 7);
    char len[16];
    // Chunk sizes are written in hexadecimal, as the chunked coding requires.
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    chunked += len + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  c.send("POST /api/save HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kToken +
         "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunked + get("/api/health"));
  Reply r = c.read_reply();
  ASSERT_EQ(r.status, 200) << r.body;
  // The 6 skips the text "id":" itself, and the 36 characters after it are the UUID. The stored
  // file is named by that id with the extension in lower case, so "a.PNG" ends in ".png".
  auto id_start = r.body.find("\"id\":\"") + 6;
  std::string id = r.body.substr(id_start, 36);
  EXPECT_EQ(read_file(root_ / "inbox" / (id + ".png")).value_or(""), "PNGDATA");
  // Shows that the end of the chunked body was found: the request behind it is read from its first
  // byte.
  EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(ServerTest, HeadChecks) {
  struct Case {
    std::string request;
    int status;
  };
  // A missing or foreign Host gives 403, but two Host lines give 400 even when they agree, in
  // either order and in HTTP/1.0 too.
  const Case cases[] = {
      {"GET /api/health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET /api/health HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", 403},
      {"GET /api/health HTTP/1.1\r\n\r\n", 403},
      {"OPTIONS /api/save HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403},
      {"GET /api/health HTTP/1.1\r\nHost: [::1]:9\r\n\r\n", 200},
      {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(5000, 'a') +
           "\r\n\r\n",
       431},
      {"GARBAGE\r\n\r\n", 400},
      // Two Host lines, whatever they say.
      {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /api/health HTTP/1.1\r\nHost: evil.example\r\nX-A: 1\r\nhost: localhost\r\n\r\n", 400},
      {"GET /api/health HTTP/1.0\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, as a refused head may end the one it came on.
    Client c(server_->port());
    c.send(tc.request);
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, tc.status) << tc.request.substr(0, 60);
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"Forbidden\"}");
    }
  }
}

TEST_F(ServerTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  struct Case {
    std::string head;
    int status;
  };
  // The two lengths are one byte apart, so the cases fix the limit itself as still allowed.
  const std::string over = "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n";
  const std::string at = "Content-Length: " + std::to_string(kBodyLimit) + "\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const Case cases[] = {
      {"POST /api/save HTTP/1.1\r\nHost: localhost\r\n" + auth +
           "Content-Type: multipart/form-data; boundary=b\r\n" + over,
       413},
      {"PATCH /api/assets/x HTTP/1.1\r\nHost: localhost\r\n" + auth +
           "Content-Type: application/json\r\n" + over,
       413},
      // The limit wraps the token guard: no token needed to be told.
      {"POST /api/save HTTP/1.1\r\nHost: localhost\r\n" + over, 413},
      {"POST /api/save HTTP/1.1\r\nHost: localhost\r\n" + over + "Expect: 100-continue\r\n", 413},
      // At the limit the request goes on to the guard.
      {"POST /api/save HTTP/1.1\r\nHost: localhost\r\n" + at, 401},
  };
  for (const auto& tc : cases) {
    Client c(server_->port());
    c.send(tc.head + "\r\n");  // no body follows: the answer must not wait for one
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, tc.status) << tc.head;
    if (tc.status == 413) {
      EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_EQ(r.headers["connection"], "close");
      // The unsent body makes the connection unusable for another request.
      EXPECT_TRUE(c.closed_by_server());
    }
  }
}

// Connects as another user: a child process drops to `uid` before it opens its socket, sends a
// request and reports through its exit status whether any answer came (1) or the server closed
// the connection without one (0).
int answered_as_user(uint16_t port, uid_t uid) {
  // The child drops the group before the user, because after setuid it would no longer have the
  // right to change it. Codes 3 and 4 mark a failed switch and a failed connect, so neither passes
  // for a refusal.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // The size sent leaves out the terminating zero of the array.
    static const char request[] = "GET /api/register HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::write(fd, request, sizeof request - 1);
    char buf[64];
    // A close gives 0 and a reset gives -1; both count as no answer. _exit then skips the exit
    // handlers and buffered output copied from the parent.
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches neither expected result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServerTest, OnlyTheProgramsOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  // The number serves as both user and group id, and the system needs no account for it.
  const uid_t nobody = 65534;
  EXPECT_EQ(answered_as_user(server_->port(), nobody), 0);
  EXPECT_EQ(answered_as_user(server_->port(), 0), 1);  // the same path as root is answered
  // The refusal leaves the server serving its own user.
  Client c(server_->port());
  c.send(get("/api/health"));
  EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(ServerTest, SlowHeadIsCutOff) {
  Client c(server_->port());
  // Stops inside the Host value and never sends the blank line, so the head stays incomplete.
  // closed_by_server is false if any byte comes back, so an error answer would fail the test too.
  c.send("GET /api/health HTTP/1.1\r\nHost: local");
  // The header limit is 300 ms here; the server closes without answering.
  EXPECT_TRUE(c.closed_by_server());
}

}  // namespace
}  // namespace tavrin::api
