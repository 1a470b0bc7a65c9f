// Writes on a socket whose peer has gone raise SIGPIPE, which would end the
// process. TLS libraries write with plain write(), so around their calls the
// signal is blocked for the calling thread and any one raised is consumed.
#pragma once

#include <cstddef>

namespace quelt::phone {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  // The platform's signal masks, kept in place: a guard surrounds every
  // library call and must not allocate.
  alignas(std::max_align_t) unsigned char state_[288];
};

}  // namespace quelt::phone
