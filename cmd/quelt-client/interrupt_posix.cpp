// Ctrl+C and the stop signals in a terminal, as a cancelled context.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "cmd/quelt-client/shell.h"

namespace quelt::shell {

namespace {
int signalPipe[2] = {-1, -1};
// Only async-signal-safe calls are allowed here, so the handler writes a byte and leaves the
// cancelling to a thread.
void onSignal(int) {
  char c = 1;
  ssize_t n = write(signalPipe[1], &c, 1);
  (void)n;
}
}  // namespace

Context Interrupted() {
  static std::once_flag once;
  static Context ctx = Context::Background();
  std::call_once(once, [] {
    // With neither standard input nor standard error on a terminal, the signals keep their
    // handling and the returned context is never cancelled.
    if (!isatty(0) && !isatty(2)) return;
    if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::thread([cancel = cancel] {
      char byte;
      // Only an interrupted read is retried. The first byte ends the loop and cancels the context
      // for every caller.
      while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
  });
  return ctx;
}

}  // namespace quelt::shell
