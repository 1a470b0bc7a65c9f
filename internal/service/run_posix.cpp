// The foreground service's lifetime: it ends on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/service/service.h"

namespace quelt::service {

Error Run(const std::string& version) {
  // The stop signals are taken by sigwait alone: block them before any
  // thread exists so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [stop, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::thread waiter([&, c = cancel] {
    timespec tick{0, 200 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        c();
        return;
      }
    }
  });
  Error err = Serve(version, stop, RunOptions{});
  done = true;
  waiter.join();
  cancel();
  return err;
}

}  // namespace quelt::service
