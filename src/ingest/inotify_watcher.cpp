// The Linux FsWatcher: one inotify instance with one watch, read by a thread that also waits on
// an eventfd used to stop it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "ingest/fs_watcher.hpp"

namespace tavrin {
namespace {

// IN_ONLYDIR makes the watch fail on a path that is not a folder. IN_Q_OVERFLOW and IN_IGNORED are
// not listed because the kernel sends them unasked.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                           IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The first matching test wins, so the order matters: IN_CLOSE includes the IN_CLOSE_WRITE bit,
// and a writer's close must be caught before the Access test. Extra bits such as IN_ISDIR are
// ignored: a new folder gives Create. A file moved in gives Modify, one moved out gives Remove.
FsEventKind kind_of(uint32_t mask) {
  if (mask & IN_CREATE) return FsEventKind::Create;
  if (mask & IN_MODIFY) return FsEventKind::Write;
  if (mask & (IN_ATTRIB | IN_MOVED_TO)) return FsEventKind::Modify;
  if (mask & IN_CLOSE_WRITE) return FsEventKind::Close;
  if (mask & (IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF))
    return FsEventKind::Remove;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE)) return FsEventKind::Access;
  return FsEventKind::Other;
}

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int inotify_fd, int stop_fd, fs::path folder, FsCallback callback)
      : inotify_fd_(inotify_fd),
        stop_fd_(stop_fd),
        folder_(std::move(folder)),
        callback_(std::move(callback)) {
    // Started in the constructor's body, once the descriptors, folder and callback that loop()
    // uses are in place.
    thread_ = std::thread([this] { loop(); });
  }

  // Must not run on the watcher's own thread, which would then be joining itself; so the callback
  // may not drop the last owner.
  ~InotifyWatcher() override {
    // Nothing reads the eventfd back, so it stays readable and every later poll of it sees the
    // stop.
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // The descriptors are closed only after the join, since the thread may still be polling them.
    thread_.join();
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

 private:
  void loop() {
    // The kernel returns whole events only, and the alignment lets loop() read their headers in
    // place.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback_(fail_os(errno, "cannot wait for file-system events: "));
        return;
      }
      // The stop is looked at first, so events still unread in the kernel are abandoned.
      if (fds[0].revents) return;
      ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        // The descriptor is non-blocking; a read that finds nothing goes back to waiting.
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(fail_os(errno, "cannot read file-system events: "));
        return;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // ev->len counts the name with its zero padding: a 16-byte header with a name padded to 16
        // bytes advances p by 32.
        p += sizeof(inotify_event) + ev->len;
        // Checked before each event, so the destructor need not wait for a full buffer to be
        // delivered.
        if (stopping()) return;
        dispatch(*ev);
      }
    }
  }

  bool stopping() const {
    pollfd f{stop_fd_, POLLIN, 0};
    return ::poll(&f, 1, 0) > 0;
  }

  void dispatch(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      callback_(fail(ErrorKind::Io, "file-system event queue overflowed"));
      rescan();
      return;
    }
    // Sent when the watch itself has gone, for instance after the folder was deleted, which
    // IN_DELETE_SELF has reported already.
    if (ev.mask & IN_IGNORED) return;
    FsEvent out;
    out.kind = kind_of(ev.mask);
    // Events about the folder itself carry no name.
    out.paths.push_back(ev.len > 0 && ev.name[0] ? folder_ / ev.name : folder_);
    callback_(std::move(out));
  }

  // Events were lost: report every regular file now present, as the platform would have.
  void rescan() {
    // An error in the listing ends the rescan quietly. Files reported before the overflow are
    // reported again, so the callback must accept repeats.
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (stopping()) return;
      // A separate error code, so that one unreadable entry is skipped without ending the loop.
      std::error_code fec;
      if (!fs::is_regular_file(it->path(), fec)) continue;
      callback_(FsEvent{FsEventKind::Create, {it->path()}});
    }
  }

  int inotify_fd_;
  int stop_fd_;
  fs::path folder_;
  FsCallback callback_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> FsWatcher::watch(const fs::path& folder, FsCallback callback) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return fail_os(errno);
  if (::inotify_add_watch(ifd, folder.c_str(), kMask) < 0) {
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(ifd);
    return fail_os(e);
  }
  int sfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sfd < 0) {
    int e = errno;
    ::close(ifd);
    return fail_os(e);
  }
  return std::unique_ptr<FsWatcher>(new InotifyWatcher(ifd, sfd, folder, std::move(callback)));
}

}  // namespace tavrin
