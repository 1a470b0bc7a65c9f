/*
 * Opens a TCP connection, runs a TLS client handshake over it and then lets one thread read while
 * another writes, until some thread closes it. Dial tries the resolved addresses in turn and
 * leaves the verdict on the certificate to the Trust object, whose refusal comes back through a
 * VerifySlot. The socket is non-blocking: TLS calls run briefly under sslMu_ and waiting happens
 * in pollFor without that lock, so a stalled reader does not hold up a writer. Close wakes both
 * sides but leaves the descriptors to the destructor, which may run only once no Read or Write is
 * in progress.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/phone/session.h"
#include "internal/phone/tlsconn.h"

namespace quelt::phone {

// Dial picks this value out with Is to reword a connect that ran out of time; a wait inside Read
// or Write returns it unchanged.
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");

namespace {

// Reads errno when called, so it has to come right after the failing call and before any close,
// which may overwrite errno.
Error sysError(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// Takes the oldest queued error and drops the rest of this thread's queue, so a leftover entry is
// not blamed on a later TLS call.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string ipOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  } else {
    return {};
  }
  return buf;
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that went away gives an
// error instead of SIGPIPE, with no signal-mask calls around every record.
int bioWrite(BIO* b, const char* data, int len) {
  // The descriptor number itself is stored in the BIO's data pointer by Dial. The BIO therefore
  // has nothing to free and does not own the socket.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what makes OpenSSL report SSL_ERROR_WANT_WRITE for a full socket buffer.
  // Without it Write would fail instead of waiting for room.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  // A recv result of 0, the peer's orderly end, sets no retry flag and so is not mistaken for a
  // socket that merely has no data yet.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // The handshake flushes its BIO and takes 0 as a failure. There is nothing left to do here,
    // since send has already given the bytes to the kernel.
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  // Built once, even when several threads dial at the same moment, and kept for the process
  // because live BIOs point at it.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quelt socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

// The host and port of an authority.
void splitAuthority(const std::string& authority, std::string& host, std::string& port) {
  host = ServerName(authority);
  // The default stays unless a port is plainly present: "host:8443" gives 8443, while a bare IPv6
  // literal has differing first and last colons and keeps 443. For a bracketed literal the port is
  // read only after "]:".
  port = "443";
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (authority.find(':') == authority.rfind(':') && authority.find(':') != std::string::npos) {
    port = authority.substr(authority.find(':') + 1);
  }
}

// Waits for fd, the wake descriptor, the context or the deadline.
Error pollFor(int fd, short events, int wakeFd, const Context* ctx, std::optional<Clock::time_point> deadline) {
  while (true) {
    if (ctx) {
      if (Error e = ctx->Err()) return e;
    }
    int timeout = -1;
    auto limit = deadline;
    if (ctx) {
      // The earlier of the caller's deadline and the context's own one applies.
      if (auto d = ctx->Deadline(); d && (!limit || *d < *limit)) limit = d;
    }
    if (limit) {
      // Rounds down to whole milliseconds, so less than 1 ms left already counts as expired
      // instead of spinning on zero timeouts.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Clock::now()).count();
      if (left <= 0) {
        // The limit may have been the context's, so its error is preferred to a plain timeout.
        if (ctx && ctx->Err()) return ctx->Err();
        return ErrTimeout;
      }
      // Long waits are cut into slices and the rest is worked out anew each round: without a
      // context, 2500 ms left becomes waits of about 1000, 1000 and 500 ms. With one, a slice is
      // at most 200 ms, because poll cannot notice a cancellation.
      timeout = static_cast<int>(std::min<long long>(left, 1000));
    }
    // A context without a deadline is checked at least once a second.
    if (ctx && (timeout < 0 || timeout > 200)) timeout = 200;
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, wakeFd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll");
    }
    // Looked at before the socket, so a close wins when both are ready.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return ErrClosed;
    // Error and hang-up events count as ready too; the caller's next call on the socket finds out
    // what happened.
    if (p[0].revents) return {};
  }
}

}  // namespace

Result<std::unique_ptr<TLSConn>> TLSConn::Dial(const Context& ctx, const std::string& authority,
                                               std::shared_ptr<Trust> trust, const DialOptions& opts) {
  std::string host, port;
  splitAuthority(authority, host, port);
  if (host.empty()) return Errorf("invalid address %s", authority.c_str());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("lookup %s: %s", host.c_str(), gai_strerror(gai));

  std::unique_ptr<TLSConn> c(new TLSConn);
  Error lastErr = Errorf("dial %s: no address", authority.c_str());
  // Set once before the loop, so the addresses share this time rather than getting it afresh each:
  // with the default 8 s, a first address that fails after 5 s leaves 3 s for the rest.
  auto connectDeadline = Clock::now() + opts.connectTimeout;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = sysError("socket");
      continue;
    }
    int one = 1;
    unsigned int userTimeout = static_cast<unsigned int>(opts.userTimeoutMs);
    // Both are part of the connection's contract: a dial without them fails.
    if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &opts.keepIdleSec, sizeof(int)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &opts.keepIntervalSec, sizeof(int)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &opts.keepCount, sizeof(int)) != 0) {
      lastErr = sysError("setsockopt");
      close(fd);
      freeaddrinfo(res);
      return lastErr;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErr = Errorf("dial tcp %s: %s", authority.c_str(), std::strerror(errno));
      close(fd);
      continue;
    }
    Error werr = pollFor(fd, POLLOUT, -1, &ctx, connectDeadline);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A writable socket only says that the connect has finished; SO_ERROR tells whether it
    // succeeded.
    if (!werr) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (werr || soerr != 0) {
      if (werr && Is(werr, ErrTimeout)) werr = Errorf("dial tcp %s: i/o timeout", authority.c_str());
      lastErr = werr ? werr : Errorf("dial tcp %s: %s", authority.c_str(), std::strerror(soerr));
      close(fd);
      // Once the context has ended, further addresses would fail the same way.
      if (ctx.Err()) break;
      continue;
    }
    // From here the TLSConn owns the descriptor, so the later error returns rely on its destructor
    // to close it.
    c->fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (c->fd_ < 0) return lastErr;

  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getsockname(c->fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) c->localIP_ = ipOf(ss);
  sl = sizeof ss;
  if (getpeername(c->fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) c->remoteIP_ = ipOf(ss);

  // Nothing reads this descriptor, so after Close writes to it once it stays readable and wakes
  // the reader, the writer and any later wait.
  c->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wakeFd_ < 0) return sysError("eventfd");

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_) return Error::New("TLS: " + sslErrorText());
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write_ex return after one record, which frees sslMu_ between records.
  // The second mode permits a retry from a different buffer address.
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto slot = std::make_shared<VerifySlot>();
  InstallVerifier(c->ctx_, std::move(trust), slot);
  c->ssl_ = SSL_new(c->ctx_);
  if (!c->ssl_) return Error::New("TLS: " + sslErrorText());
  BIO* bio = BIO_new(socketMethod());
  if (!bio) return Error::New("TLS: " + sslErrorText());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c->fd_)));
  // Passing one BIO for both directions hands over a single reference, which SSL_free later drops.
  SSL_set_bio(c->ssl_, bio, bio);
  // Whole records in one read where the socket has them.
  SSL_set_read_ahead(c->ssl_, 1);
  // No server name indication for an IP literal.
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1 && inet_pton(AF_INET6, host.c_str(), &a6) != 1)
    SSL_set_tlsext_host_name(c->ssl_, host.c_str());

  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an old entry would distort its
    // answer for this call.
    ERR_clear_error();
    int r;
    r = SSL_connect(c->ssl_);
    if (r == 1) break;
    int e = SSL_get_error(c->ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // No wake descriptor is needed, as no other thread can hold this connection yet. The context
      // is what bounds the handshake.
      if (Error werr = pollFor(c->fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1, &ctx, std::nullopt))
        return werr;
      continue;
    }
    // Trust's own refusal comes first, because OpenSSL would only report a general verification
    // failure.
    if (Error verr = slot->get()) return verr;
    if (e == SSL_ERROR_SYSCALL && errno != 0) return Errorf("TLS handshake: %s", std::strerror(errno));
    return Error::New("TLS handshake: " + sslErrorText());
  }
  return c;
}

TLSConn::~TLSConn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Read and Write copy their deadline just before each wait, so a change does not shorten or extend
// a wait already under way.
void TLSConn::SetDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> l(deadlineMu_);
  readDeadline_ = t;
  writeDeadline_ = t;
}

void TLSConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> l(deadlineMu_);
  readDeadline_ = t;
}

void TLSConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> l(deadlineMu_);
  writeDeadline_ = t;
}

Error TLSConn::wait(short events, std::optional<Clock::time_point> deadline) {
  if (closed_.load()) return ErrClosed;
  return pollFor(fd_, events, wakeFd_, nullptr, deadline);
}

Result<size_t> TLSConn::Read(char* buf, size_t n) {
  while (true) {
    if (closed_.load()) return ErrClosed;
    int e;
    size_t got = 0;
    {
      // Reader and writer share one SSL object, which OpenSSL does not allow two threads to use at
      // once. The error must be fetched under the same lock, before the other thread's call
      // changes the state.
      std::lock_guard<std::mutex> l(sslMu_);
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, buf, n, &got);
      if (r == 1) return got;
      e = SSL_get_error(ssl_, r);
    }
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard<std::mutex> l(deadlineMu_);
      dl = readDeadline_;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The direction follows what OpenSSL asks for, not the method: a read may first have to send
      // protocol data, and a write may need to receive some.
      if (Error werr = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dl)) return werr;
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // Close on another thread can make the TLS call fail in various ways; all of them are reported
    // as ErrClosed.
    if (closed_.load()) return ErrClosed;
    if (e == SSL_ERROR_SYSCALL) {
      if (errno == 0) return size_t{0};
      return Errorf("read: %s", std::strerror(errno));
    }
    return Error::New("read: " + sslErrorText());
  }
}

Error TLSConn::Write(const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return ErrClosed;
    int e;
    {
      std::lock_guard<std::mutex> l(sslMu_);
      ERR_clear_error();
      size_t wrote = 0;
      int r = SSL_write_ex(ssl_, buf + done, n - done, &wrote);
      if (r == 1) {
        // A write of 40000 bytes can advance by 16384, 16384 and 7232, one TLS record at a time.
        // On an error an earlier part may already have been sent, and the caller is not told how
        // much.
        done += wrote;
        continue;
      }
      e = SSL_get_error(ssl_, r);
    }
    std::optional<Clock::time_point> dl;
    {
      std::lock_guard<std::mutex> l(deadlineMu_);
      dl = writeDeadline_;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error werr = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dl)) return werr;
      continue;
    }
    if (closed_.load()) return ErrClosed;
    if (e == SSL_ERROR_SYSCALL && errno != 0) return Errorf("write: %s", std::strerror(errno));
    return Error::New("write: " + sslErrorText());
  }
  return {};
}

void TLSConn::Close() {
  // The flag is raised before the wake-up, so a woken thread sees it, and a second Close does
  // nothing.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> l(sslMu_);
    if (ssl_) SSL_shutdown(ssl_);  // best effort close_notify on a non-blocking socket
    ERR_clear_error();
  }
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  // Shut down but not closed: the descriptor number stays reserved until the destructor, so a
  // thread still polling cannot end up on an unrelated file.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::string> SystemSourceOf(const std::string& remoteIP) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, remoteIP.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(443);
    len = sizeof *s4;
  } else if (inet_pton(AF_INET6, remoteIP.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(443);
    len = sizeof *s6;
  } else {
    return Errorf("not an IP address: %s", remoteIP.c_str());
  }
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  // Connecting a datagram socket makes the kernel choose a route and source address without
  // sending a packet.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = Errorf("dial udp %s: %s", remoteIP.c_str(), std::strerror(errno));
    close(fd);
    return err;
  }
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  Error err;
  std::string ip;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) err = sysError("getsockname");
  else ip = ipOf(local);
  close(fd);
  if (err) return err;
  return ip;
}

}  // namespace quelt::phone
