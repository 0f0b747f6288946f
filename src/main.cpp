// Entry point: flags, logging, the runtime, the shell backend, then run().
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "ai/http_client.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: tavrin [options]\n"
    "\n"
    "Tavrin keeps a library of pictures, drawings, PDFs and videos: files dropped into\n"
    "<library>/inbox are catalogued with a thumbnail, dimensions and colours, described by a\n"
    "local model server, and made searchable through a loopback HTTP API and dashboard.\n"
    "It lives in the tray; its menu opens the dashboard and the settings window, and its\n"
    "\"Quit Tavrin\" item ends it. Log lines go to standard output.\n"
    "\n"
    "Options:\n"
    "  --headless        run without tray or windows (the default when there is no display);\n"
    "                    SIGINT (Ctrl-C) or SIGTERM ends the program with status 0\n"
    "  --settings        open the settings window at start (for desktops without a tray area)\n"
    "  --control-stdin   read control lines from standard input, one JSON object each:\n"
    "                      {\"id\": 1, \"command\": \"get_config\", \"args\": {}}  run a desktop "
    "command\n"
    "                      {\"menu\": \"settings\"}            choose a tray menu item\n"
    "                      {\"click\": \"#selector\", \"window\": \"settings\"}  click in a page\n"
    "                    answers are written to standard output as lines starting \"@reply \",\n"
    "                    events as \"@event \", unreadable input as \"@error \"\n"
    "  --version         print the version\n"
    "  -h, --help        show this text\n"
    "\n"
    "Environment:\n"
    "  TAVRIN_LOG        log thresholds, a default level and target=level pairs separated by\n"
    "                    commas, e.g. info,tavrin_desktop::processor=debug (levels: trace,\n"
    "                    debug, info, warn, error, off; the default is info)\n"
    "  TAVRIN_MEDIA_WORKER_MEMORY_MIB\n"
    "                    address space of a media worker in MiB (default 2048)\n"
    "  TAVRIN_MEDIA_WORKER_TIMEOUT_SECS\n"
    "                    time limit of one file's media step in seconds (default 60)\n"
    "  HOME              the configuration lives in $HOME/.tavrin/config.json\n"
    "  XDG_CONFIG_HOME   launch at login writes $XDG_CONFIG_HOME/autostart/tavrin.desktop\n"
    "                    (default ~/.config/autostart/tavrin.desktop)\n"
    "  XDG_CACHE_HOME    large answers of the HTTP API are kept in unnamed files of\n"
    "                    $XDG_CACHE_HOME/tavrin (default ~/.cache/tavrin)\n"
    "  DISPLAY, WAYLAND_DISPLAY\n"
    "                    with neither set, Tavrin runs headless\n"
    "  WEBKIT_DISABLE_DMABUF_RENDERER\n"
    "                    set to 1 unless already set, so the settings window draws on\n"
    "                    displays without GPU buffer sharing\n"
    "  GLIBC_TUNABLES    unless it sets glibc.malloc.hugetlb itself, Tavrin starts itself once\n"
    "                    more with glibc.malloc.hugetlb=1 added (transparent huge pages for its\n"
    "                    heap); what it starts sees the variable as it was, which\n"
    "                    TAVRIN_ORIGINAL_GLIBC_TUNABLES carries across that restart\n";

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM are taken by the shell's own waiter (sigwait); every other thread must keep
// them blocked, or the kernel may hand one to it and the process ends by the signal instead of
// quitting with status 0. A thread inherits the mask of the thread that creates it, and a library
// may start threads from its static initialisers, before main() runs (WebKitGTK's allocator does,
// and the shell loads it on the main thread, whose mask this sets). So the signals are blocked
// from the executable's pre-initialisation array, which the dynamic loader runs before the
// initialiser of any library.
void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_stop_signals_early)() = block_stop_signals;

// A large library is hundreds of megabytes of small records and vectors, and much of the time of
// reading it goes to faulting in 4 KiB pages one at a time (at 100,000 assets start-up took
// 3.1 s instead of 1.1 s here). glibc's allocator asks for transparent huge pages when its
// tunable glibc.malloc.hugetlb is 1, and tunables are read only when a process starts: so the
// program starts itself again with the tunable added, from the pre-initialisation array, before
// any library has done anything. At that point the C library is not initialised (no malloc, no
// environ), so this works on the loader's arguments with static buffers only. main() puts
// GLIBC_TUNABLES back as it was (restore_environment), so the programs Tavrin starts (the
// browser, the media worker) do not inherit the setting. Nothing is done when the user set the
// tunable, when huge pages are off, when the environment is unusually large, or when the restart
// fails.
constexpr char kTunablesName[] = "GLIBC_TUNABLES=";
constexpr char kHugeTunable[] = "glibc.malloc.hugetlb";
// The value GLIBC_TUNABLES had: "-" when unset, "=<value>" when set.
constexpr char kSavedName[] = "TAVRIN_ORIGINAL_GLIBC_TUNABLES=";

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool huge_pages_possible() {
  int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[128] = {};
  ssize_t n = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  return n > 0 && !std::strstr(line, "[never]");
}

void start_with_huge_pages(int argc, char** argv, char** envp) {
  static char tunables[4096];
  static char saved[4096 + sizeof kSavedName + 1];
  static char* env[1024];
  const char* old = nullptr;
  size_t n = 0;
  for (char** e = envp; *e; ++e) {
    if (starts_with(*e, kSavedName)) return;  // this is the restarted program
    if (starts_with(*e, kTunablesName)) {
      old = *e + sizeof kTunablesName - 1;
      continue;
    }
    if (n + 3 >= std::size(env)) return;
    env[n++] = *e;
  }
  if ((old && std::strstr(old, kHugeTunable)) || !huge_pages_possible()) return;
  const size_t old_len = old ? std::strlen(old) : 0;
  if (old_len + 64 > sizeof tunables) return;
  // GLIBC_TUNABLES=[<old>:]glibc.malloc.hugetlb=1 and the marker holding the old value (the
  // sizes were checked above; the buffers start zeroed).
  auto append = [](char* to, const char* s) {
    std::memcpy(to + std::strlen(to), s, std::strlen(s));
  };
  append(tunables, kTunablesName);
  if (old_len) {
    append(tunables, old);
    append(tunables, ":");
  }
  append(tunables, kHugeTunable);
  append(tunables, "=1");
  append(saved, kSavedName);
  append(saved, old ? "=" : "-");
  if (old) append(saved, old);
  env[n++] = tunables;
  env[n++] = saved;
  env[n] = nullptr;
  // By its own path rather than /proc/self/exe, which would make the process's name "exe".
  static char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof self - 1) return;
  self[len] = '\0';
  ::execve(self, argv, env);  // returns only when the restart failed: go on without
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*start_with_huge_pages_early)(int, char**, char**) = start_with_huge_pages;

// In the restarted program: GLIBC_TUNABLES as the user had it, and no marker.
void restore_environment() {
  const char* saved = std::getenv("TAVRIN_ORIGINAL_GLIBC_TUNABLES");
  if (!saved) return;
  if (saved[0] == '=')
    setenv("GLIBC_TUNABLES", saved + 1, 1);
  else
    unsetenv("GLIBC_TUNABLES");
  unsetenv("TAVRIN_ORIGINAL_GLIBC_TUNABLES");
}

}  // namespace

int main(int argc, char** argv) {
  restore_environment();
  bool headless = false;
  tavrin::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s %s\n", tavrin::kProductName, tavrin::kVersion);
      return 0;
    } else if (arg == "--headless") {
      headless = true;
    } else if (arg == "--settings") {
      options.open_settings = true;
    } else if (arg == "--control-stdin") {
      options.control_stdin = true;
    } else {
      std::fprintf(stderr, "tavrin: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(display && *display) && !(wayland && *wayland)) headless = true;

  tavrin::log::init();
  signal(SIGPIPE, SIG_IGN);

  tavrin::http_client_global_init();  // libcurl's global set-up must precede every thread

  // The desktop backend connects to the display on the main thread before any other thread runs.
  std::shared_ptr<tavrin::Shell> shell;
  if (!headless) {
    auto gtk = tavrin::make_gtk_shell();
    if (gtk) {
      shell = *gtk;
    } else {
      tavrin::log::get("tavrin_desktop::shell")
          .warn("Desktop unavailable ({}); running headless", gtk.error().message);
    }
  }
  if (!shell) shell = std::make_shared<tavrin::HeadlessShell>();

  auto runtime = std::make_unique<tavrin::Runtime>();
  auto result = tavrin::run(shell, options);
  if (!result) {
    std::fprintf(stderr, "error while running Tavrin: %s\n", result.error().message.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::fflush(stdout);
  // Background work in flight is abandoned: end without unwinding the runtime's tasks.
  std::_Exit(*result);
}
