/*
 * Exchanges travel from the awaiting task to one loop thread and back. http_exchange() packs the
 * request and the task's completion handler into a Job and submits it; run() takes the queued
 * jobs, start() sets up an easy handle for each, and outcome_of() turns curl's result into a
 * response or a failure, which finish() posts to the task's executor. The mutex covers just the
 * incoming queue and the stop flag. The easy handles and the running list belong to the loop
 * thread until the destructor has joined it.
 */
#include "ai/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrin {

namespace {

std::once_flag g_curl_once;

void ensure_curl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Decides whether start() switches proxies off. The host comes from curl's own URL parser, which
// keeps the brackets of an IPv6 address, hence "[::1]" beside "::1". A URL the parser rejects
// counts as not loopback.
bool is_loopback_host(const std::string& url) {
  CURLU* u = curl_url();
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = host;
      loopback = h == "localhost" || h == "[::1]" || h == "::1" || h.rfind("127.", 0) == 0;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loopback;
}

// One exchange in flight: the easy handle, its buffers and the waiting task.
struct Job {
  // The handler is only ever move-constructed: Boost 1.81's move assignment of an
  // any_completion_handler recurses without end.
  Job(HttpRequest r, asio::any_io_executor ex, asio::any_completion_handler<void(HttpOutcome)> h)
      : request(std::move(r)), executor(std::move(ex)), handler(std::move(h)) {}

  // curl is given raw pointers to this body, the error buffer and the Job itself, so a Job stays
  // at one heap address for the whole exchange; moving the unique_ptr does not disturb them.
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  asio::any_io_executor executor;
  asio::any_completion_handler<void(HttpOutcome)> handler;

  // The easy handle goes first because it still refers to the header list.
  ~Job() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Runs on the loop thread for each piece of the body. curl treats a return value other than the
// size it passed as a write error and ends the exchange.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Job*>(user)->body.append(data, size * n);
  return size * n;
}

// Reads the status and times from the easy handle, so it must run before finish() destroys the
// Job. A 500 ms limit that expires with connect time 0 gives Connect; once connected, it gives
// Send while the status is still 0 and Body after a status has arrived. All three carry timed_out.
HttpOutcome outcome_of(Job& job, CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(job.body)};
  }
  std::string text = job.error[0] ? std::string(job.error) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  long status = 0;
  curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
  double connect_time = 0;
  curl_easy_getinfo(job.easy, CURLINFO_CONNECT_TIME, &connect_time);
  HttpFailure::Kind kind = HttpFailure::Kind::Send;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
      code == CURLE_COULDNT_RESOLVE_PROXY ||
      (code == CURLE_OPERATION_TIMEDOUT && connect_time == 0.0)) {
    kind = HttpFailure::Kind::Connect;
  } else if (status != 0) {
    kind = HttpFailure::Kind::Body;  // the header arrived; the body did not
  }
  return std::unexpected(HttpFailure{kind, code == CURLE_OPERATION_TIMEDOUT, std::move(text)});
}

// The thread that drives every exchange through one multi handle.
class CurlLoop {
 public:
  CurlLoop() {
    ensure_curl();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }
  // Static destruction at process exit: stop the thread. Exchanges still in flight are
  // abandoned with their handlers (their tasks can no longer be resumed).
  ~CurlLoop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, job] : running_) {
      curl_multi_remove_handle(multi_, easy);
      (void)job.release();
    }
    curl_multi_cleanup(multi_);
  }

  static CurlLoop& instance() {
    static CurlLoop loop;
    return loop;
  }

  void submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // Runs on the loop thread, which alone adds handles to the multi handle.
  void start(std::unique_ptr<Job> job) {
    const HttpRequest& r = job->request;
    CURL* e = curl_easy_init();
    job->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Keeps curl from using signals for its timeouts, which are process-wide and unsuitable in a
    // program with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, job.get());
    // A fresh connection per exchange; nothing is kept for later ones.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // "*" matches every host, so a proxy set in the environment is bypassed for this exchange.
    if (is_loopback_host(r.url)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (r.time_limit.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.time_limit.count()));
    }
    if (r.post) {
      job->headers = curl_slist_append(job->headers, "Content-Type: application/json");
      // Send the body at once instead of waiting for the server to invite it.
      job->headers = curl_slist_append(job->headers, "Expect:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, job->headers);
      // curl does not copy these bytes; they stay in the Job's request. The explicit size lets the
      // body hold zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    CURLMcode mc = curl_multi_add_handle(multi_, e);
    // A handle that was not added will never show up in curl_multi_info_read(), so the waiting
    // task has to be answered here or it would wait forever.
    if (mc != CURLM_OK) {
      finish(std::move(job),
             std::unexpected(HttpFailure{HttpFailure::Kind::Send, false, curl_multi_strerror(mc)}));
      return;
    }
    running_.emplace_back(e, std::move(job));
  }

  // Takes the handler and executor out before the Job is destroyed. Posting, rather than calling
  // the handler here, keeps the task's further work off the loop thread, where it would hold up
  // the other exchanges.
  static void finish(std::unique_ptr<Job> job, HttpOutcome outcome) {
    auto handler = std::move(job->handler);
    auto ex = job->executor;
    job.reset();  // release the connection before the task goes on
    asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable {
      std::move(h)(std::move(o));
    });
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Job>> fresh;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        // Taking the whole queue at once lets start() run without the lock, so submit() is not
        // held up by curl's set-up work.
        fresh.swap(incoming_);
      }
      for (auto& j : fresh) start(std::move(j));
      int still = 0;
      curl_multi_perform(multi_, &still);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Both values are copied out first, since the message is no longer valid once its handle
        // has been removed from the multi handle.
        CURL* e = m->easy_handle;
        CURLcode code = m->data.result;
        curl_multi_remove_handle(multi_, e);
        for (auto it = running_.begin(); it != running_.end(); ++it) {
          if (it->first != e) continue;
          std::unique_ptr<Job> job = std::move(it->second);
          running_.erase(it);
          HttpOutcome o = outcome_of(*job, code);
          finish(std::move(job), std::move(o));
          break;
        }
      }
      // Sleeps until there is network activity, a curl timer is due, a wakeup comes or a second
      // has passed. A wakeup sent before the poll begins makes it return at once, so a job
      // submitted after the swap above is not left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::unique_ptr<Job>> incoming_;
  bool stopping_ = false;
  std::vector<std::pair<CURL*, std::unique_ptr<Job>>> running_;  // touched by the loop thread only
  std::thread thread_;
};

}  // namespace

void http_client_global_init() { ensure_curl(); }

Task<HttpOutcome> http_exchange(HttpRequest request) {
  auto init = [](auto handler, HttpRequest req) {
    // The task resumes on the executor tied to its handler, or on the runtime's when it has none.
    // The first exchange also creates the loop and its thread, through instance().
    asio::any_io_executor ex =
        asio::get_associated_executor(handler, Runtime::current().executor());
    auto job =
        std::make_unique<Job>(std::move(req), std::move(ex),
                              asio::any_completion_handler<void(HttpOutcome)>(std::move(handler)));
    CurlLoop::instance().submit(std::move(job));
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(HttpOutcome)>(
      std::move(init), asio::use_awaitable, std::move(request));
  HttpOutcome out = co_await std::move(op);
  co_return out;
}

}  // namespace tavrin
