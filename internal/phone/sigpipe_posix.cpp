/*
 * Blocks SIGPIPE for the calling thread from construction to destruction and removes one raised in
 * between, so guard and library call must share a thread and a scope.
 */
#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <new>

#include "internal/phone/sigpipe.h"

namespace quelt::phone {

namespace {
struct State {
  sigset_t set;
  sigset_t old;
  bool pendingBefore = false;
};
}  // namespace

SigpipeGuard::SigpipeGuard() {
  static_assert(sizeof(State) <= sizeof(state_) && alignof(State) <= alignof(std::max_align_t));
  State* s = new (state_) State;
  sigemptyset(&s->set);
  sigaddset(&s->set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  s->pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &s->set, &s->old);
}

SigpipeGuard::~SigpipeGuard() {
  State* s = std::launder(reinterpret_cast<State*>(state_));
  // A signal already pending before the guard is not its own to consume.
  if (!s->pendingBefore) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // The zero time-out takes the signal without waiting. This must precede restoring the mask,
      // or unblocking would deliver it.
      timespec zero{0, 0};
      sigtimedwait(&s->set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &s->old, nullptr);
  s->~State();
}

}  // namespace quelt::phone
