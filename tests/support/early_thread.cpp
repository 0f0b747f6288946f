// A library whose static initialiser starts a thread before the program's main() runs, as some
// desktop libraries do. The stop-signal test loads it into the real program with LD_PRELOAD: the
// thread inherits whatever signal mask the process has at that moment and never changes it, so
// unless SIGINT and SIGTERM are already blocked it may take one of them and end the process by
// the signal's default action.
#include <pthread.h>
#include <unistd.h>

namespace {

void* idle(void*) {
  for (;;) ::pause();
  return nullptr;
}

__attribute__((constructor)) void start_early_thread() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, idle, nullptr) != 0) return;
  ::pthread_setname_np(thread, "early-thread");  // the test finds it by this name
  ::pthread_detach(thread);
}

}  // namespace
