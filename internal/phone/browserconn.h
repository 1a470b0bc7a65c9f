// The page's side of the softphone's WebSocket relay: the socket taken over
// from the HTTP server.
#pragma once

#include <atomic>
#include <cstddef>

#include "internal/base/errors.h"

namespace quelt::phone {

// Used blocking, so a busy relay makes one system call per read or write.
// Close shuts the socket down, which wakes a thread blocked in Read or
// Write; the descriptor itself is released only when nobody can use it.
class BrowserConn {
 public:
  explicit BrowserConn(int fd);
  ~BrowserConn();
  BrowserConn(const BrowserConn&) = delete;
  BrowserConn& operator=(const BrowserConn&) = delete;

  Result<size_t> Read(char* buf, size_t n);
  Error Write(const char* buf, size_t n);
  void Close();

 private:
  // Only when the socket stayed non-blocking.
  Error wait(bool forWrite);

  int fd_;
  std::atomic<bool> closed_{false};
};

// Turns off the coalescing delay on a TCP socket; best effort.
void SetNoDelay(int fd);

}  // namespace quelt::phone
