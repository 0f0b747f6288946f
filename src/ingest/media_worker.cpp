#include "ingest/media_worker.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "base/write_all.hpp"

extern char** environ;

// Sanitizer builds reserve terabytes of address space for shadow memory, so no address-space
// limit can be set there; their allocators enforce the limit instead (options variable below).
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SANITIZER_OPTIONS "ASAN_OPTIONS="
#elif defined(__SANITIZE_THREAD__)
#define TAVRIN_SANITIZER_OPTIONS "TSAN_OPTIONS="
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_SANITIZER_OPTIONS "ASAN_OPTIONS="
#elif __has_feature(thread_sanitizer)
#define TAVRIN_SANITIZER_OPTIONS "TSAN_OPTIONS="
#endif
#endif

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequestFd = 3;
constexpr int kReplyFd = 4;
constexpr uint32_t kMaxFrame = 1u << 20;

enum class Io { Ok, Eof, Timeout, Error };

bool write_frame(int fd, std::string_view payload) {
  std::string frame;
  frame.reserve(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame.append(payload);
  return write_all(fd, frame);
}

// Reads exactly `n` bytes before `deadline` (none: wait for ever).
Io read_exact(int fd, char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  size_t got = 0;
  while (got < n) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Io::Timeout;
      wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Io::Error;
    }
    if (r == 0) continue;  // the deadline is checked above
    ssize_t k = ::read(fd, buf + got, n - got);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Io::Error;
    }
    if (k == 0) return Io::Eof;
    got += static_cast<size_t>(k);
  }
  return Io::Ok;
}

Io read_frame(int fd, std::string& out, std::optional<Clock::time_point> deadline) {
  unsigned char len[4];
  Io r = read_exact(fd, reinterpret_cast<char*>(len), 4, deadline);
  if (r != Io::Ok) return r;
  uint32_t n =
      uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
  if (n > kMaxFrame) return Io::Error;
  out.resize(n);
  return read_exact(fd, out.data(), n, deadline);
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

// Moves a new descriptor above the ones the child will use, so the spawn's dup2 actions never
// find a source descriptor on a target number.
int lift_fd(int fd) {
  if (fd >= 10) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

std::vector<std::string> worker_environment(const MediaWorkerLimits& limits) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
#ifdef TAVRIN_SANITIZER_OPTIONS
  // The sanitizer's allocator enforces the limit, per allocation.
  const std::string_view var = TAVRIN_SANITIZER_OPTIONS;
  std::string opt = fmt::format("max_allocation_size_mb={}", limits.memory_mib);
  bool found = false;
  for (auto& v : env) {
    if (v.starts_with(var)) {
      v += (v.size() > var.size() ? ":" : "") + opt;
      found = true;
    }
  }
  if (!found) env.push_back(std::string(var) + opt);
#else
  (void)limits;
#endif
  return env;
}

std::optional<long long> flag_value(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
      char* end = nullptr;
      std::string text(a.substr(name.size() + 1));
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (end && *end == '\0' && v > 0) return v;
    }
  }
  return std::nullopt;
}

void on_out_of_memory() {
  static const char msg[] = "media worker: out of memory\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(kWorkerOutOfMemoryExit);
}

}  // namespace

MediaWorkerLimits media_worker_limits_from_env() {
  MediaWorkerLimits limits;
  if (const char* m = std::getenv("TAVRIN_MEDIA_WORKER_MEMORY_MIB")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(m, &end, 10);
    if (end != m && *end == '\0' && v > 0 && v < (1ull << 40)) limits.memory_mib = v;
  }
  if (const char* t = std::getenv("TAVRIN_MEDIA_WORKER_TIMEOUT_SECS")) {
    char* end = nullptr;
    double v = std::strtod(t, &end);
    if (end != t && *end == '\0' && std::isfinite(v) && v > 0 && v < 1e7)
      limits.timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(v * 1000)));
  }
  return limits;
}

// ---- Parent side --------------------------------------------------------------------------

MediaWorkerPool::MediaWorkerPool(Options options) : options_(std::move(options)) {}

MediaWorkerPool::~MediaWorkerPool() {
  std::vector<Worker> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
  for (auto& w : idle) close_worker(w);
}

std::vector<pid_t> MediaWorkerPool::idle_workers() const {
  std::lock_guard lk(mu_);
  std::vector<pid_t> pids;
  for (const auto& w : idle_) pids.push_back(w.pid);
  return pids;
}

void MediaWorkerPool::close_worker(Worker& w) {
  // Closing the request pipe tells the worker to end.
  if (w.to_child >= 0) ::close(std::exchange(w.to_child, -1));
  if (w.from_child >= 0) ::close(std::exchange(w.from_child, -1));
  if (w.pid > 0) {
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
  }
}

void MediaWorkerPool::kill_and_reap(Worker& w) {
  if (w.pid > 0) ::kill(w.pid, SIGKILL);
  close_worker(w);
}

namespace {

// The two pipes to a worker, every descriptor lifted above the numbers the child uses.
struct WorkerPipes {
  int request_read = -1;  // the child's
  int request_write = -1;
  int reply_read = -1;
  int reply_write = -1;  // the child's
};

Result<WorkerPipes> open_worker_pipes() {
  int req[2], rep[2];
  if (::pipe2(req, O_CLOEXEC) != 0)
    return fail(ErrorKind::Unavailable,
                "could not start the media worker: " + os_error_text(errno));
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(req[0]);
    ::close(req[1]);
    return fail(ErrorKind::Unavailable, "could not start the media worker: " + os_error_text(e));
  }
  for (int* fd : {&req[0], &req[1], &rep[0], &rep[1]}) *fd = lift_fd(*fd);
  if (req[0] < 0 || req[1] < 0 || rep[0] < 0 || rep[1] < 0) {
    int e = errno;
    for (int fd : {req[0], req[1], rep[0], rep[1]})
      if (fd >= 0) ::close(fd);
    return fail(ErrorKind::Unavailable, "could not start the media worker: " + os_error_text(e));
  }
  return WorkerPipes{req[0], req[1], rep[0], rep[1]};
}

// The worker's command line: the executable, the worker-mode flag and its settings.
std::vector<std::string> worker_arguments(const MediaWorkerPool::Options& options) {
  std::vector<std::string> args;
  args.push_back(options.executable.string());
  for (const auto& a : options.args) args.push_back(a);
  args.push_back(fmt::format("--memory-mib={}", options.limits.memory_mib));
  args.push_back(fmt::format("--timeout-ms={}", options.limits.timeout.count()));
  args.push_back(fmt::format("--idle-ms={}", options.idle_exit.count()));
  return args;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the worker process on the pipes: stdin from /dev/null, stdout onto stderr (nothing of
// the worker's reaches our log), the request and reply pipes on their fixed numbers, nothing
// else inherited; no blocked signals, default dispositions, its own process group. The child's
// ends of the pipes are closed here whatever happens; ours are closed too when it fails.
Result<pid_t> start_worker_process(const fs::path& executable, const WorkerPipes& pipes,
                                   std::vector<std::string> args, std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.request_read, kRequestFd);
  posix_spawn_file_actions_adddup2(&actions, pipes.reply_write, kReplyFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReplyFd + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group: a Ctrl-C meant for the program must not look like a worker crash.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = pointers_to(args);
  std::vector<char*> envp = pointers_to(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipes.request_read);
  ::close(pipes.reply_write);
  if (rc != 0) {
    ::close(pipes.request_write);
    ::close(pipes.reply_read);
    return fail(ErrorKind::Unavailable, "could not start the media worker: " + os_error_text(rc));
  }
  return pid;
}

}  // namespace

Result<MediaWorkerPool::Worker> MediaWorkerPool::spawn() {
  Result<WorkerPipes> pipes = open_worker_pipes();
  if (!pipes) return std::unexpected(pipes.error());
  Result<pid_t> pid = start_worker_process(options_.executable, *pipes, worker_arguments(options_),
                                           worker_environment(options_.limits));
  if (!pid) return std::unexpected(pid.error());
  Worker w{*pid, pipes->request_write, pipes->reply_read};
  Status greeted = await_greeting(w);
  if (!greeted) return std::unexpected(greeted.error());
  return w;
}

Status MediaWorkerPool::await_greeting(Worker& w) {
  std::string hello;
  Io r = read_frame(w.from_child, hello, Clock::now() + options_.start_timeout);
  if (r == Io::Ok && hello == "R") return {};
  std::string why;
  if (r == Io::Timeout) {
    why = "it did not answer";
  } else if (r == Io::Ok) {
    why = "it sent an invalid greeting";
  } else {
    why = describe_end(reap(std::exchange(w.pid, -1)));
  }
  kill_and_reap(w);
  return fail(ErrorKind::Unavailable, "could not start the media worker: " + why);
}

// Waits for a worker that has ended (killing it first should it somehow live on) and returns
// its wait status; -1 when it cannot be collected.
int MediaWorkerPool::reap(pid_t pid) {
  ::kill(pid, SIGKILL);  // no effect on a worker that has already ended
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid ? status : -1;
}

std::string MediaWorkerPool::describe_end(int status) const {
  if (status == -1) return "media worker ended unexpectedly";
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return fmt::format("media worker was killed (signal {})", sig);
    return fmt::format("media worker crashed (signal {})", sig);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kWorkerOutOfMemoryExit)
    return fmt::format("media worker ran out of memory (limit {} MiB)", options_.limits.memory_mib);
  if (code == kWorkerBadRequestExit) return "media worker could not read its job";
  return fmt::format("media worker exited with status {}", code);
}

MediaWorkerPool::Attempt MediaWorkerPool::run_once(Worker& w, const MediaJob& job,
                                                   Result<MediaOutcome>& out) {
  if (!write_frame(w.to_child, encode_media_job(job))) {
    // The worker ended while idle and never saw this job; a fresh one may take it.
    kill_and_reap(w);
    return Attempt::Retry;
  }
  std::string reply;
  Io r = read_frame(w.from_child, reply, Clock::now() + options_.limits.timeout);
  if (r == Io::Timeout) {
    kill_and_reap(w);
    out = fail(ErrorKind::TimedOut,
               "media worker timed out after " + seconds_text(options_.limits.timeout) + " s");
    return Attempt::Done;
  }
  if (r == Io::Eof || r == Io::Error) {
    int status = reap(std::exchange(w.pid, -1));
    close_worker(w);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kWorkerIdleExit)
      return Attempt::Retry;  // it ended for idleness before reading the job
    out = fail(ErrorKind::Unavailable, describe_end(status));
    return Attempt::Done;
  }
  if (!reply.empty() && reply[0] == 'O') {
    auto outcome = decode_media_outcome(std::string_view(reply).substr(1));
    if (outcome) {
      out = std::move(*outcome);
      release(std::exchange(w, Worker{}));
      return Attempt::Done;
    }
  } else if (!reply.empty() && reply[0] == 'E') {
    out = fail(ErrorKind::Invalid, "media step failed: " + reply.substr(1));
    release(std::exchange(w, Worker{}));
    return Attempt::Done;
  }
  kill_and_reap(w);
  out = fail(ErrorKind::Unavailable, "media worker sent an invalid reply");
  return Attempt::Done;
}

void MediaWorkerPool::release(Worker w) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < options_.max_idle) {
      idle_.push_back(w);
      return;
    }
  }
  close_worker(w);
}

Result<MediaOutcome> MediaWorkerPool::run(const MediaJob& job) {
  // A job is retried only when the worker provably never read it (it had ended while idle).
  for (int attempt = 0; attempt < 3; ++attempt) {
    Worker w;
    {
      std::lock_guard lk(mu_);
      while (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
        int status = 0;
        if (::waitpid(w.pid, &status, WNOHANG) == 0) break;  // still alive
        w.pid = -1;                                          // already reaped
        close_worker(w);
        w = Worker{};
      }
    }
    if (w.pid <= 0) {
      auto fresh = spawn();
      if (!fresh) return std::unexpected(fresh.error());
      w = *fresh;
    }
    Result<MediaOutcome> out = fail(ErrorKind::Unavailable, "media worker did not answer");
    if (run_once(w, job, out) == Attempt::Done) return out;
  }
  return fail(ErrorKind::Unavailable, "media worker ended before taking the job");
}

// ---- Child side ---------------------------------------------------------------------------

namespace {

// Ends the worker the moment its parent is gone, even in the middle of a job. The parent holds
// the only writing end of the request pipe, so the pipe reports a hang-up once the parent has
// ended, however it ended. Without this, a job begun by a program that was killed would go on to
// write its thumbnail after the program had started again and tidied its library. Between jobs
// the main loop sees the same hang-up as the end of its requests.
void end_with_parent() {
  std::thread([] {
    for (;;) {
      pollfd p{kRequestFd, 0, 0};  // no events asked for: a hang-up or an error is always told
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) ::_exit(0);
    }
  }).detach();
}

}  // namespace

void media_worker_main(int argc, char** argv,
                       const std::function<MediaOutcome(const MediaJob&)>& run) {
  // The parent always passes all three; a worker started by hand gets the parent's defaults.
  const MediaWorkerPool::Options defaults;
  uint64_t memory_mib =
      static_cast<uint64_t>(flag_value(argc, argv, "--memory-mib")
                                .value_or(static_cast<long long>(defaults.limits.memory_mib)));
  long long timeout_ms =
      flag_value(argc, argv, "--timeout-ms").value_or(defaults.limits.timeout.count());
  long long idle_ms = flag_value(argc, argv, "--idle-ms").value_or(defaults.idle_exit.count());

#ifndef TAVRIN_SANITIZER_OPTIONS
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(memory_mib) << 20;
  ::setrlimit(RLIMIT_AS, &lim);
#else
  (void)memory_mib;
#endif
  std::set_new_handler(on_out_of_memory);
  ::signal(SIGPIPE, SIG_IGN);
  // A worker sees one picture after another of much the same size: keep freed decoder memory
  // in the heap for the next one instead of returning it to the system and faulting it in again.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);

  if (!write_frame(kReplyFd, "R")) ::_exit(0);
  end_with_parent();
  // A backstop for a worker whose parent has gone away while a job hangs; the parent itself
  // kills a worker at the job's time limit.
  unsigned alarm_s = static_cast<unsigned>(timeout_ms / 1000 + 10);
  std::string frame;
  for (;;) {
    pollfd p{kRequestFd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(idle_ms, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      ::_exit(kWorkerBadRequestExit);
    }
    if (r == 0) ::_exit(kWorkerIdleExit);
    Io io = read_frame(kRequestFd, frame, std::nullopt);
    if (io == Io::Eof) ::_exit(0);
    if (io != Io::Ok) ::_exit(kWorkerBadRequestExit);
    auto job = decode_media_job(frame);
    if (!job) ::_exit(kWorkerBadRequestExit);
    ::alarm(alarm_s);
    std::string reply;
    try {
      reply = "O" + encode_media_outcome(run(*job));
    } catch (const std::exception& e) {
      reply = std::string("E") + e.what();
    } catch (...) {
      reply = "Eunknown exception";
    }
    ::alarm(0);
    if (!write_frame(kReplyFd, reply)) ::_exit(0);
  }
}

}  // namespace tavrin
