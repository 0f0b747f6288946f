// Entry point: flags, logging, the runtime, the shell backend, then run().
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ai/http_client.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ingest/media_worker.hpp"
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
    "  --media-worker    internal: the process Tavrin starts itself to decode media files\n"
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
    "  DISPLAY, WAYLAND_DISPLAY\n"
    "                    with neither set, Tavrin runs headless\n"
    "  WEBKIT_DISABLE_DMABUF_RENDERER\n"
    "                    set to 1 unless already set, so the settings window draws on\n"
    "                    displays without GPU buffer sharing\n";

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM are taken by the shell's own waiter (sigwait); every other thread must keep
// them blocked, or the kernel may hand one to it and the process ends by the signal instead of
// quitting with status 0. A thread inherits the mask of the thread that creates it, and some
// linked libraries start threads from their static initialisers, before main() runs (WebKitGTK's
// allocator does). So the signals are blocked from the executable's pre-initialisation array,
// which the dynamic loader runs before the initialiser of any library.
void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_stop_signals_early)() = block_stop_signals;

}  // namespace

int main(int argc, char** argv) {
  // The media worker is this same program started by itself (see ingest/media_worker.hpp): it
  // serves media jobs on inherited pipes and never starts the runtime, logging or the shell.
  if (argc > 1 && std::string_view(argv[1]) == "--media-worker") {
    // The worker is ended by its parent, and its starter hands it an empty signal mask.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    tavrin::media_worker_main(argc, argv, tavrin::run_media_job);
  }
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
