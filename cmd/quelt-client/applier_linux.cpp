// Waiting for the client that handed over to end.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/quelt-client/applier.h"

namespace quelt::shell {

bool waitForExit(ProcessId pid, std::chrono::milliseconds timeout) {
  // kill treats 0 and negative ids as process groups, so they must not reach it.
  if (pid <= 0) return true;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool exited = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      // A process handle becomes readable when the process ends, even before its parent reaps it.
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) {
        exited = true;
        break;
      }
      // An interrupted poll is repeated with the time that is left, not the full timeout.
      if (r == 0 || errno != EINTR) break;
    }
    close(fd);
    return exited;
  }
  // Other errors, such as a kernel without this call, fall through to the loop below.
  if (errno == ESRCH) return true;
#endif
  // Without process handles: poll, counting a zombie as gone.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The command name may itself contain ")", so the last one is searched; in "12 (a) b) Z 1"
      // the state letter stands two places after it.
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quelt::shell
