/*
 * Carries bytes over the page's socket with blocking recv and send calls, falling back to poll
 * when a call would block. Close sets closed_ before it shuts the socket down, so a loop woken by
 * the shutdown finds the flag on its next pass; the destructor alone releases the descriptor.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/phone/browserconn.h"
#include "internal/phone/tlsconn.h"

namespace quelt::phone {

BrowserConn::BrowserConn(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

BrowserConn::~BrowserConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> BrowserConn::Read(char* buf, size_t n) {
  while (true) {
    if (closed_.load()) return ErrClosed;
    ssize_t got = ::recv(fd_, buf, n, 0);
    // Zero means that the peer ended the stream or that Close shut it down during the recv; it is
    // not an error here.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("read: %s", std::strerror(errno));
    if (Error err = wait(false)) return err;
  }
}

Error BrowserConn::Write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return ErrClosed;
    // send may take only part of the buffer, so done moves on and the rest follows. MSG_NOSIGNAL
    // makes a closed peer an EPIPE error instead of a SIGPIPE.
    ssize_t wrote = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
    if (wrote >= 0) {
      done += static_cast<size_t>(wrote);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("write: %s", std::strerror(errno));
    if (Error err = wait(true)) return err;
  }
  return {};
}

void BrowserConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

Error BrowserConn::wait(bool forWrite) {
  pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
  }
  // A hang-up or error is reported by the next recv or send.
  return closed_.load() ? ErrClosed : Error{};
}

void SetNoDelay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace quelt::phone
