// Cleartext HTTP/2 (prior knowledge) on one connection, framed by libnghttp2.
//
// One reader loop feeds received bytes to the session; one writer loop sends whatever the session
// has queued; each request runs in its own coroutine once its head is complete. Request bodies
// are flow-controlled by hand: a stream's window reopens only as its handler consumes the data,
// so a handler that never reads a body never buffers more than one window of it. A response sent
// before its request body ended is followed by RST_STREAM(NO_ERROR) so the client stops sending.
// When the connection has been idle too long it is ended with GOAWAY.
//
// A streamed answer (an event stream) is sent as DATA frames as its pieces come; its stream stays
// open until the answer's stream ends or the client resets it. At most a small buffer of it waits
// for the client's flow-control window; a client that opens no window for the progress time limit
// has the stream reset.
#include <nghttp2/nghttp2.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <map>

#include "api/connection.hpp"
#include "api/file_body.hpp"

namespace tavrin::api {

namespace {

// A stream may have 1 MiB of unread body in flight and the connection 8 MiB, so eight streams
// whose handlers read nothing can use up the connection window and hold back uploads on the
// others.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 8 << 20;
constexpr uint32_t kMaxConcurrentStreams = 100;
// Handlers still running for streams the client has already reset are bounded too.
constexpr size_t kMaxLiveHandlers = 2 * kMaxConcurrentStreams;
// Bytes of a streamed answer held for a client whose window is closed before more is taken.
constexpr size_t kStreamBuffer = 256 * 1024;

// State of one request and its answer. The session's map owns it and nghttp2 holds only a raw
// pointer to it, while the serving coroutine keeps its own shared_ptr, so the object outlives the
// stream's removal from the map.
struct Stream {
  explicit Stream(int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), waker(ex) {}
  int32_t id;
  std::string method;
  std::string path;
  std::string authority;
  std::vector<Header> headers;
  // Running total that on_header checks against max_header_bytes.
  size_t header_bytes = 0;
  std::string data;         // received and not yet handed to the handler
  bool end_stream = false;  // the client has sent all of the request
  bool closed = false;      // closed or reset; nothing more is sent on it
  bool handler_done = false;
  // Reused by pump() to wait for room in the send buffer. The two waits do not overlap, because
  // the handler has finished before pump() starts.
  asio::steady_timer waker;  // wakes a handler waiting for data
  std::string response_body;
  std::shared_ptr<const std::string> shared_body;
  std::shared_ptr<const FileBody> file_body;  // the answer's body when it is kept in a file
  std::string_view body() const {
    return shared_body ? std::string_view(*shared_body) : response_body;
  }
  // Offset of the first unsent byte in whichever body is used; for a streamed answer it counts
  // from the start of what response_body holds now.
  size_t response_sent = 0;
  std::vector<std::string> nv_storage;
  // A streamed answer: its source, and whether it has ended (response_body then holds the rest).
  std::shared_ptr<StreamBody> feed;
  bool feed_ended = false;
};

// Ties the nghttp2 session to the socket and the handler coroutines. The callbacks run inside
// mem_recv and mem_send and only change state or queue frames; the writer alone puts bytes on the
// socket. Code that queues a frame outside the writer must therefore call want_write(), or the
// frame may sit until something else wakes it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Connection> conn)
      : conn_(std::move(conn)), write_waker_(conn_->socket.get_executor()) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool init();
  Task<void> run();

  // Called by a stream's body source.
  Task<Result<std::string_view>> read_body(const std::shared_ptr<Stream>& s, std::string& out);

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_response(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void* user);
  static ssize_t read_streamed(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void* user);

  // Null for a stream that nghttp2 no longer knows or that on_begin_headers refused, so callers
  // check before use.
  Stream* stream(int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  // Cancelling ends the wait with an error code. The waiters rely on that: an error means "look at
  // the state again", and no error means the time limit ran out.
  void wake(Stream& s) { s.waker.cancel(); }
  // The flag is needed besides the cancel, because cancelling a timer nobody waits on has no
  // effect. A request made while the writer is busy with the socket is remembered this way.
  void want_write() {
    write_requested_ = true;
    write_waker_.cancel();
  }
  // The idle limit runs only while no handler is live, so a slow handler or a long event stream
  // does not end the connection. It also replaces the progress limit that the writer sets for a
  // single write.
  void refresh_deadline() {
    if (live_handlers_ == 0)
      conn_->arm(conn_->options.idle_timeout);
    else
      conn_->disarm();
  }
  void finish();
  Task<void> writer();
  Task<void> serve_stream(std::shared_ptr<Stream> s);
  void submit(Stream& s, Response& res, bool head);
  Task<void> pump(std::shared_ptr<Stream> s);

  std::shared_ptr<Connection> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer write_waker_;
  bool write_requested_ = false;
  // Set once by finish(). After that no more frames are queued or sent, and coroutines that resume
  // must check it before they touch the stream.
  bool dead_ = false;
  bool writer_done_ = false;
  size_t live_handlers_ = 0;
};

// Gives the handler its body through the session. It shares ownership of both session and stream,
// and piece_ holds the bytes behind the view last returned, which is why that view ends with the
// next read.
class Http2Body final : public BodySource {
 public:
  Http2Body(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream,
            std::optional<uint64_t> declared)
      : session_(std::move(session)), stream_(std::move(stream)), declared_(declared) {}
  Task<Result<std::string_view>> read_some() override {
    auto op = session_->read_body(stream_, piece_);
    Result<std::string_view> r = co_await std::move(op);
    co_return r;
  }
  std::optional<uint64_t> declared_length() const override { return declared_; }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
  std::optional<uint64_t> declared_;
  std::string piece_;
};

bool Session::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without this option nghttp2 would reopen windows as soon as data arrives, and a handler that
  // does not read could be made to buffer without bound. With it, received bytes count against the
  // window until nghttp2_session_consume is called for them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  // The new session has copied the options and callbacks, so both are freed here whether or not
  // creation succeeded.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, conn_->options.max_header_bytes},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    return false;
  // SETTINGS changes only the windows of streams; the connection window, stream 0, has to be
  // raised separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

// Registers a Stream for each new request. Trailers also arrive as HEADERS but in another
// category, and are passed over so that they do not replace the existing Stream.
int Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // The concurrent stream limit does not cover this case: a reset frees the client's slot while
  // the handler still runs. At 200 live handlers a new stream is refused. It gets no user data, so
  // the later callbacks find null and skip it.
  if (self->live_handlers_ >= kMaxLiveHandlers) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::make_shared<Stream>(frame->hd.stream_id, self->conn_->socket.get_executor());
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  self->streams_[frame->hd.stream_id] = std::move(s);
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = self->stream(frame->hd.stream_id);
  if (!s) return 0;
  // Counts a field as HTTP/2 does for the header list size: name, value and 32 bytes more.
  // ":method" with "GET" adds 7 + 3 + 32 = 42.
  s->header_bytes += namelen + valuelen + 32;
  // This failure code makes nghttp2 reset just this stream. The frame's receive callback is then
  // not called for it, so no handler starts and the other streams go on.
  if (s->header_bytes > self->conn_->options.max_header_bytes)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Pseudo-headers go to fields of their own. Others, such as ":scheme", are dropped and do not
  // reach the handler's header list.
  if (n == ":method")
    s->method = v;
  else if (n == ":path")
    s->path = v;
  else if (n == ":authority")
    s->authority = v;
  else if (!n.empty() && n.front() != ':')
    s->headers.push_back({std::string(n), std::string(v)});
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = self->stream(frame->hd.stream_id);
  if (!s) return 0;
  // The flag is set before the handler is spawned below, so a request without a body reads as
  // ended at once instead of waiting for DATA.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->end_stream = true;
    self->wake(*s);
  }
  // Runs when the whole request head has been decoded, continuation frames included. Trailers fail
  // the category test, so they can end the body but do not start a second handler.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto it = self->streams_.find(s->id);
    if (it == self->streams_.end()) return 0;
    auto serve = self->serve_stream(it->second);
    asio::co_spawn(self->conn_->socket.get_executor(), std::move(serve), asio::detached);
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->stream(stream_id);
  if (!s || s->handler_done) {
    // Nobody will read it: reopen the window at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  s->data.append(reinterpret_cast<const char*>(data), len);
  self->wake(*s);
  return 0;
}

// Marks the stream closed before dropping it from the map, because a handler or pump() that still
// holds it learns of the close only through this flag. Waking the timer and cancelling the feed
// end whichever wait it is in.
int Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  it->second->closed = true;
  self->wake(*it->second);
  if (it->second->feed) it->second->feed->cancel();
  self->streams_.erase(it);
  return 0;
}

// Acts once the last frame of an answer has gone out. If the request is still unfinished by then,
// the reset tells the client to stop uploading; queued any earlier, it could cut the answer short.
int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    Stream* s = self->stream(frame->hd.stream_id);
    if (s && !s->end_stream)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// Fills one DATA frame from a body of known size. A body of 40000 bytes asked for in steps of
// 16384 goes out as 16384, 16384 and 7232, and the third call sets EOF because response_sent has
// reached the size.
ssize_t Session::read_response(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  if (s->file_body) {
    const FileBody& file = *s->file_body;
    size_t n = static_cast<size_t>(std::min<uint64_t>(file.size() - s->response_sent, length));
    long got = n ? file.read_at(s->response_sent, reinterpret_cast<char*>(buf), n) : 0;
    // A file that cannot be read, or is shorter than the length announced, ends this stream.
    if (got < 0 || (n && got == 0)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->response_sent += static_cast<size_t>(got);
    if (s->response_sent == file.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return got;
  }
  std::string_view body = s->body();
  size_t left = body.size() - s->response_sent;
  size_t n = std::min(left, length);
  std::memcpy(buf, body.data() + s->response_sent, n);
  s->response_sent += n;
  if (s->response_sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t Session::read_streamed(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Session*>(user);
  auto* s = static_cast<Stream*>(source->ptr);
  size_t left = s->response_body.size() - s->response_sent;
  if (left == 0) {
    // Deferring parks the stream inside nghttp2, which does not ask again until pump() calls
    // nghttp2_session_resume_data. Returning 0 without EOF would not park it.
    if (!s->feed_ended) return NGHTTP2_ERR_DEFERRED;
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  size_t n = std::min(left, length);
  std::memcpy(buf, s->response_body.data() + s->response_sent, n);
  s->response_sent += n;
  self->wake(*s);  // room for more
  return static_cast<ssize_t>(n);
}

// Returns all bytes received since the last call, or waits for some. The order of the checks
// matters: buffered data comes first, so bytes that arrived before the end or a reset are still
// delivered, and a finished request is a normal end even if the stream has closed since.
Task<Result<std::string_view>> Session::read_body(const std::shared_ptr<Stream>& s,
                                                  std::string& out) {
  for (;;) {
    if (!s->data.empty()) {
      out.clear();
      // The swap hands the bytes over without copying and leaves the emptied string to collect the
      // next chunks. The view returned below points into the caller's string.
      out.swap(s->data);
      if (!dead_ && !s->closed) {
        // Taking the data is what gives the client its window back. The resulting WINDOW_UPDATE is
        // only queued, so the writer has to be woken.
        nghttp2_session_consume(session_, s->id, out.size());
        want_write();
      }
      co_return std::string_view(out);
    }
    if (s->end_stream) co_return std::string_view{};
    if (s->closed || dead_)
      co_return fail(ErrorKind::Io, "the stream was closed before the request ended");
    // The limit covers one wait and starts again on each pass, so a slow upload may go on as long
    // as something arrives within progress_timeout.
    s->waker.expires_after(conn_->options.progress_timeout);
    boost::system::error_code ec;
    auto op = s->waker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (!ec) co_return fail(ErrorKind::TimedOut, "timed out waiting for the request body");
  }
}

// Turns the Response into nghttp2 frames and moves its body into the Stream. Bodies must live
// there and not in the coroutine, because the read callbacks fetch them later, while the writer
// runs.
void Session::submit(Stream& s, Response& res, bool head) {
  std::vector<nghttp2_nv> nva;
  auto& store = s.nv_storage;
  store.clear();
  // Room for the status pair, a pair for each header and a content-length pair: three headers give
  // 2 + 6 + 2 = 10 strings.
  store.reserve(2 + res.headers.size() * 2 + 2);
  auto add = [&](std::string name, std::string value) {
    // Line breaks and NUL are not allowed in a field value, so they become spaces.
    for (auto& c : value)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    store.push_back(std::move(name));
    store.push_back(std::move(value));
  };
  add(":status", std::to_string(res.status));
  for (auto& h : res.headers) add(h.name, h.value);
  bool has_body = !(res.status < 200 || res.status == 204 || res.status == 304);
  // A HEAD answer still announces the size the body would have. A streamed answer has no known
  // size, and its end is marked by END_STREAM alone.
  if (has_body && !res.stream) add("content-length", std::to_string(res.body_size()));
  // Pointers are taken only after the last add(), since a growing vector could move its strings.
  for (size_t i = 0; i < store.size(); i += 2) {
    nva.push_back({reinterpret_cast<uint8_t*>(store[i].data()),
                   reinterpret_cast<uint8_t*>(store[i + 1].data()), store[i].size(),
                   store[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
  }
  if (res.stream && !head) {
    s.feed = std::move(res.stream);
    s.response_body.clear();
    s.response_sent = 0;
    nghttp2_data_provider provider;
    provider.source.ptr = &s;
    provider.read_callback = read_streamed;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
    return;
  }
  if (head || !has_body || res.body_size() == 0) {
    // With no data provider the HEADERS frame itself carries END_STREAM.
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    return;
  }
  s.response_body = std::move(res.body);
  s.shared_body = std::move(res.shared_body);
  s.file_body = std::move(res.file_body);
  s.response_sent = 0;
  nghttp2_data_provider provider;
  // nghttp2 copies the provider but keeps this raw pointer, which holds good because the map keeps
  // the Stream until on_stream_close.
  provider.source.ptr = &s;
  provider.read_callback = read_response;
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
}

// Runs one request from its complete head to the queued answer, and for a streamed answer until
// the stream is over. It is spawned detached, so the self reference is what keeps the session
// alive across its waits.
Task<void> Session::serve_stream(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  ++live_handlers_;
  refresh_deadline();
  Request req;
  req.method = s->method;
  req.target = s->path;
  req.headers.reserve(s->headers.size() + 1);
  // HTTP/2 clients send :authority where HTTP/1.1 has Host; handlers find it under "host" either
  // way.
  if (!s->authority.empty()) req.headers.push_back({"host", s->authority});
  std::optional<uint64_t> declared;
  for (auto& h : s->headers) {
    if (h.name == "content-length") {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), v);
      // The value must be digits to its end: "12" declares 12, while "12a" stops early and leaves
      // the length undeclared.
      if (ec == std::errc() && p == h.value.data() + h.value.size()) declared = v;
    }
    req.headers.push_back(std::move(h));
  }
  s->headers.clear();
  Http2Body body(self, s, declared);
  req.body = &body;
  Response res;
  std::optional<Response> now = answer_now_guarded(conn_->service, req);
  if (now) {
    res = std::move(*now);
  } else {
    auto op = handle_guarded(conn_->service, req);
    res = co_await std::move(op);
  }
  // From here on_data_chunk returns window for late data at once. What had already arrived unread
  // is given back below, as it would otherwise go on using up the connection window.
  s->handler_done = true;
  if (!s->data.empty() && !dead_ && !s->closed) {
    nghttp2_session_consume(session_, s->id, s->data.size());
    s->data.clear();
  }
  // In these cases nothing will pull from the stream, so its producer is told to stop.
  if (res.stream && (dead_ || s->closed || req.method == "HEAD")) res.stream->cancel();
  if (!dead_ && !s->closed) {
    submit(*s, res, req.method == "HEAD");
    want_write();
    if (s->feed) {
      // The stream counts as a live handler while it runs, so the connection is not idle.
      auto op = pump(s);
      co_await std::move(op);
    }
  }
  --live_handlers_;
  refresh_deadline();
}

// Moves pieces from the answer's source into response_body, from which read_streamed sends them.
// It takes a new piece only when at most kStreamBuffer bytes are unsent, so the buffer can exceed
// that by one piece: 200 KiB waiting plus a 100 KiB piece makes 300 KiB, and the next pull waits.
Task<void> Session::pump(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  std::shared_ptr<StreamBody> feed = s->feed;
  for (;;) {
    // Wait while the client has not taken what is already queued.
    bool stalled = false;
    while (!dead_ && !s->closed && s->response_body.size() - s->response_sent > kStreamBuffer) {
      // read_streamed wakes this timer whenever it takes bytes, and the limit then starts anew.
      // Only a client that takes nothing for the whole progress_timeout counts as stalled.
      s->waker.expires_after(conn_->options.progress_timeout);
      boost::system::error_code ec;
      auto op = s->waker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      if (!ec) {
        stalled = true;
        break;
      }
    }
    if (dead_ || s->closed) break;
    if (stalled) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      want_write();
      break;
    }
    auto next = feed->next();
    std::optional<std::string> piece = co_await std::move(next);
    // The stream may have closed during the await, so this is checked again before its buffer and
    // the session are used.
    if (dead_ || s->closed) break;
    // Done after the await, because sending goes on meanwhile and moves response_sent. The erase
    // and the reset belong together, with no suspension between them, or bytes would be skipped or
    // repeated.
    s->response_body.erase(0, s->response_sent);
    s->response_sent = 0;
    if (piece)
      s->response_body += *piece;
    else
      s->feed_ended = true;
    // feed_ended must be set before this, so that the resumed callback reports EOF instead of
    // deferring once more.
    nghttp2_session_resume_data(session_, s->id);
    want_write();
    if (!piece) break;
  }
  feed->cancel();
}

// Ends the session from whichever side notices first; later calls return at once. It wakes each
// waiting coroutine so that it sees dead_ or closed and leaves.
void Session::finish() {
  if (dead_) return;
  dead_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    wake(*s);
    if (s->feed) s->feed->cancel();
  }
  want_write();
}

// The only coroutine that writes to the socket, so frames cannot interleave. It gathers output,
// sends it, and sleeps when nghttp2 has nothing more to give.
Task<void> Session::writer() {
  auto self = shared_from_this();
  std::string out;
  while (!dead_) {
    out.clear();
    // nghttp2's pointer is valid only until the next mem_send call, so the pieces are copied.
    // Gathering stops once 64 KiB is reached, which spares a socket write for each small frame.
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        finish();
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (dead_) break;
    if (!out.empty()) {
      conn_->arm(conn_->options.progress_timeout);
      boost::system::error_code ec;
      auto op = asio::async_write(conn_->socket, asio::buffer(out),
                                  asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
      refresh_deadline();
      if (ec) {
        finish();
        break;
      }
      continue;
    }
    // Both are false once the session is over, for example when a GOAWAY has been sent and no
    // streams remain.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      finish();
      break;
    }
    if (!write_requested_) {
      write_waker_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      auto op = write_waker_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
    }
    write_requested_ = false;
  }
  writer_done_ = true;
  // The reader may be waiting for input that will never matter now.
  boost::system::error_code ignored;
  // Ends the read that run() may be waiting in, so that it can leave its loop too.
  conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn_->socket.cancel(ignored);
}

Task<void> Session::run() {
  auto self = shared_from_this();
  // The connection holds this callback and the session holds the connection, so a strong pointer
  // here would form a cycle.
  std::weak_ptr<Session> weak = self;
  conn_->on_timeout = [weak] {
    if (auto s = weak.lock()) {
      nghttp2_session_terminate_session(s->session_, NGHTTP2_NO_ERROR);
      s->want_write();
    }
  };
  refresh_deadline();
  auto w = writer();
  asio::co_spawn(conn_->socket.get_executor(), std::move(w), asio::detached);
  while (!dead_) {
    // The buffer is fed before the first socket read, so bytes already received on the connection
    // are not lost.
    auto data = conn_->buffer.data();
    if (data.size() > 0) {
      ssize_t rv =
          nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data.data()), data.size());
      if (rv < 0) {
        finish();
        break;
      }
      conn_->buffer.consume(static_cast<size_t>(rv));
      want_write();
    }
    if (!nghttp2_session_want_read(session_)) break;
    boost::system::error_code ec;
    auto op = conn_->socket.async_read_some(conn_->buffer.prepare(16 * 1024),
                                            asio::redirect_error(asio::use_awaitable, ec));
    size_t n = co_await std::move(op);
    if (ec) {
      finish();
      break;
    }
    conn_->buffer.commit(n);
  }
  // Let the writer flush what is queued (a GOAWAY, the last answers), then end.
  while (!writer_done_ && !dead_) {
    want_write();
    asio::steady_timer nap(conn_->socket.get_executor(), std::chrono::milliseconds(5));
    auto op = nap.async_wait(asio::use_awaitable);
    co_await std::move(op);
  }
  finish();
  conn_->on_timeout = nullptr;
}

}  // namespace

Task<void> serve_http2(std::shared_ptr<Connection> conn) {
  auto session = std::make_shared<Session>(conn);
  if (!session->init()) co_return;
  auto op = session->run();
  co_await std::move(op);
}

}  // namespace tavrin::api
