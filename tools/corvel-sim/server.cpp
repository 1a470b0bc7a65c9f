// The sim's HTTPS server. Boost.Beast parses requests over an Asio SSL
// stream; replies are framed here so faults can cut them short. The only
// translation unit of the sim that sees Beast.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include <openssl/ssl.h>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Passed to the Beast parser. A header beyond it makes read_header fail, and the connection closes
// without a reply.
constexpr size_t kMaxHeader = 1 << 20;
// Limits only bodies that serveOne collects in memory; those handed to the handler as a stream are
// not counted.
constexpr uint64_t kMaxBody = 512ull << 20;

// A code HttpStatusText has no words for gets "Status", so the status line still has a reason
// text.
const char* statusText(int s) {
  const char* t = HttpStatusText(s);
  return *t ? t : "Status";
}

std::string httpDate() {
  time_t now = time(nullptr);
  struct tm tm;
  // The reentrant form is needed because each connection runs on its own thread and gmtime shares
  // one static result.
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The form of the result matters to callers: serve tells IPv6 by the leading '[', and Listen reads
// the port after the last ':'. Empty if the socket has no readable name.
std::string sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// After a reply that left a streamed body unread: stop sending, then read
// and drop what the client still sends for a moment, so closing does not
// reset the connection before the client has read the reply.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Reads the raw socket beneath TLS. The bytes are thrown away, so there is no need to decrypt
  // them.
  char scratch[64 << 10];
  size_t total = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Two limits apply, 64 MiB and two seconds in total, so a client that keeps sending cannot hold
  // the thread for long. The wait shrinks with each round because it is measured against a fixed
  // end time.
  while (total < (64u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    total += size_t(n);
  }
}

// Replies with status 1xx, 204 or 304 have no body in HTTP, so serveOne sends neither
// Content-Length nor Transfer-Encoding for them.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Percent-decoding of a path (plus stays a plus).
std::string decodePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Needs two characters after the percent sign; an incomplete or invalid escape such as "%zz"
    // is kept as it stands. The result is not decoded again, so "%2541" gives "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      auto h = HexDecode(s.substr(i + 1, 2));
      if (!h.err) {
        out += h.value;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

using Stream = ssl::stream<tcp::socket>;

// Gives a takeover handler the raw connection after the reply header. It only borrows the stream
// and buffer of the serving thread, so it must not be used after the handler returns.
class TlsConn : public Conn {
 public:
  TlsConn(Stream& s, beast::flat_buffer& buf, int fd) : s_(s), buf_(buf), fd_(fd) {}
  Result<size_t> Read(char* out, size_t n) override {
    // Beast may have read past the request header, so bytes left in its buffer come first. Going
    // straight to the socket would lose them.
    if (buf_.size() > 0) {
      size_t k = std::min(n, buf_.size());
      asio::buffer_copy(asio::buffer(out, k), buf_.data());
      buf_.consume(k);
      return k;
    }
    beast::error_code ec;
    size_t k = s_.read_some(asio::buffer(out, n), ec);
    // A peer that leaves without a TLS close is reported as a normal end, which is a size of zero,
    // and not as an error.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return size_t{0};
    if (ec) return Error::New("read: " + ec.message());
    return k;
  }
  bool Write(std::string_view data) override {
    beast::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  // Shuts the socket down but leaves the descriptor to its owner in serve. A Read blocked on
  // another thread returns.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  Stream& s_;
  beast::flat_buffer& buf_;
  int fd_;
};

}  // namespace

Result<size_t> Req::ReadBody(char* out, size_t n) {
  if (bodySource) return bodySource(out, n);
  // The inner min keeps the subtraction from going below zero. With a body of 10, 8 already read
  // and room for 4, it copies 2; the next call returns 0, which means the end.
  size_t k = std::min(n, body.size() - std::min(bodyRead, body.size()));
  memcpy(out, body.data() + bodyRead, k);
  bodyRead += k;
  return k;
}

// Held by shared_ptr: the acceptor and each detached connection thread keep a reference, so the
// state outlives whichever of them ends last.
struct TlsServer::Impl {
  Dispatch dispatch;
  StreamCheck streamCheck;
  asio::io_context io;  // never run: sockets are used synchronously
  int listenFd = -1;
  // A pipe that wakes acceptLoop out of its endless poll; Stop writes one byte to it.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable idle;
  // Replaced as a whole by SetIdentity. A connection copies the pointer when it starts and keeps
  // that certificate until it ends.
  std::shared_ptr<ssl::context> ctx;
  std::set<int> open;  // connection sockets, for DropConnections and Stop
  int running = 0;     // connection threads alive
  bool stopped = false;

  void acceptLoop(std::shared_ptr<Impl> self);
  void serve(int fd);
  bool serveOne(Stream& s, beast::flat_buffer& buf, int fd, const std::string& local);
};

void TlsServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so a stop wins over a client that arrives at the same
    // time.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Sends small writes at once instead of waiting to join them with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu);
      // Stop sets the flag under the same lock, so a connection is either turned away here or
      // already registered for Stop to shut down and wait for.
      if (stopped) {
        ::close(fd);
        return;
      }
      open.insert(fd);
      // Counted before the thread starts; otherwise Stop could see zero while a connection was
      // about to begin.
      running++;
    }
    std::thread([self, fd] {
      self->serve(fd);
      std::lock_guard lock(self->mu);
      self->running--;
      self->idle.notify_all();
    }).detach();
  }
}

void TlsServer::Impl::serve(int fd) {
  // Declared outside the block below so that the context outlives the stream that uses it.
  std::shared_ptr<ssl::context> c;
  {
    std::lock_guard lock(mu);
    c = ctx;
  }
  std::string local = sockName(fd);
  {
    tcp::socket sock(io);
    beast::error_code ec;
    sock.assign(local.rfind('[', 0) == 0 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      // The socket did not take over the descriptor, so it is closed by hand, after it has left
      // the open set.
      std::lock_guard lock(mu);
      open.erase(fd);
      ::close(fd);
      return;
    }
    Stream s(std::move(sock), *c);
    s.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      // Kept across requests, since reading one request can already bring in the start of the
      // next.
      beast::flat_buffer buf;
      while (serveOne(s, buf, fd, local)) {
      }
    }
    // The socket object closes the descriptor; forget it first so a
    // DropConnections never touches a reused number.
    std::lock_guard lock(mu);
    open.erase(fd);
  }
}

// Reads one request, dispatches it and writes the reply. Returns true only when the connection can
// carry another request; on false, serve leaves its loop and the socket is closed.
bool TlsServer::Impl::serveOne(Stream& s, beast::flat_buffer& buf, int fd, const std::string& local) {
  beast::error_code ec;
  bhttp::request_parser<bhttp::buffer_body> p;
  p.header_limit(kMaxHeader);
  // Without this, Beast's own default body limit would refuse large uploads.
  p.body_limit(boost::none);  // checked here: streamed bodies have no limit
  bhttp::read_header(s, buf, p, ec);
  if (ec) return false;
  auto& h = p.get();
  Req req;
  req.method = std::string(h.method_string());
  std::string target(h.target());
  auto q = target.find('?');
  std::string rawPath = q == std::string::npos ? target : target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.path = decodePath(rawPath);
  for (auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.localAddr = local;
  bool keepAlive = h.keep_alive();
  bool expect = beast::iequals(h[bhttp::field::expect], "100-continue");
  // Decided from the method, path and headers alone, as the body has not been read yet.
  bool streamed = streamCheck && streamCheck(req);

  // Sends the interim reply at most once, and only when a body is really about to be read.
  auto sendContinue = [&]() -> bool {
    if (!expect) return true;
    expect = false;
    std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(s, asio::buffer(cont), ec);
    return !ec;
  };
  // Pieces of the body as they arrive; Beast undoes the chunked framing.
  auto readSome = [&](char* out, size_t n) -> Result<size_t> {
    if (n == 0 || p.is_done()) return size_t{0};
    if (!sendContinue()) return Error::New("write: " + ec.message());
    for (;;) {
      p.get().body().data = out;
      p.get().body().size = n;
      bhttp::read(s, buf, p, ec);
      // This code only says that the output space is full, which is the normal way for a piece to
      // end.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return Error::New("read: " + ec.message());
      size_t got = n - p.get().body().size;
      // Returns zero only at the end of the body, so callers can take zero as the end. A read that
      // brought framing but no data goes round again.
      if (got > 0 || p.is_done()) return got;
    }
  };

  if (streamed) {
    // The 100 Continue waits for the handler's first read, so a refusal
    // answered before it spares the client sending the body.
    req.bodySource = readSome;
  } else if (!p.is_done()) {
    auto tooLarge = [&] {
      std::string r = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(s, asio::buffer(r), ec);
      return false;
    };
    // Checked before the first readSome, so a client waiting for 100 Continue gets the 413 without
    // sending the body.
    if (auto len = p.content_length(); len && *len > kMaxBody) return tooLarge();
    std::vector<char> chunk(64 << 10);
    for (;;) {
      auto [n, err] = readSome(chunk.data(), chunk.size());
      if (err) return false;
      if (n == 0) break;
      // A chunked body declares no length, so the running total is checked as well, before the
      // piece is added.
      if (req.body.size() + n > kMaxBody) return tooLarge();
      req.body.append(chunk.data(), n);
    }
  }

  Resp resp;
  dispatch(req, resp);
  // The reader refers to locals of this call, such as the parser and the stream, and is not meant
  // to be used once dispatch has returned.
  req.bodySource = nullptr;
  // A streamed body the handler left unread: the connection cannot carry
  // another request, so it closes after the reply.
  bool leftover = streamed && !p.is_done();
  if (leftover) keepAlive = false;

  std::string head = Format("HTTP/1.1 %d %s\r\n", resp.status, statusText(resp.status));
  bool hasType = false;
  for (auto& [k, v] : resp.headers) {
    if (EqualFoldASCII(k, "content-type")) hasType = true;
    head += k + ": " + v + "\r\n";
  }
  head += "Date: " + httpDate() + "\r\nServer: corvel-sim\r\n";
  // No length or chunked header is added here, since what follows is up to the handler. The
  // connection is not used for HTTP again afterwards.
  if (resp.takeover) {
    head += "\r\n";
    asio::write(s, asio::buffer(head), ec);
    if (ec) return false;
    TlsConn conn(s, buf, fd);
    resp.takeover(conn);
    return false;
  }
  // A HEAD reply keeps the headers describing the body but must not send the body itself.
  bool body = bodyAllowed(resp.status) && req.method != "HEAD";
  bool stream = bool(resp.bodyStream);
  if (bodyAllowed(resp.status)) {
    if (!hasType && (stream || !resp.body.empty())) head += "Content-Type: text/plain; charset=utf-8\r\n";
    // A negative bodyLength means the length is unknown, and the body then goes out in chunks.
    if (!stream)
      head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    else if (resp.bodyLength >= 0)
      head += "Content-Length: " + std::to_string(resp.bodyLength) + "\r\n";
    else if (req.method != "HEAD")
      head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keepAlive || resp.cutBody) head += "Connection: close\r\n";
  head += "\r\n";

  if (body && stream) {
    // Cut short: half the promised length (a chunked body stops after its
    // first piece), then the connection goes.
    uint64_t limit = resp.cutBody ? (resp.bodyLength >= 0 ? uint64_t(resp.bodyLength) / 2 : 1)
                                  : (resp.bodyLength >= 0 ? uint64_t(resp.bodyLength) : UINT64_MAX);
    bool chunked = resp.bodyLength < 0;
    asio::write(s, asio::buffer(head), ec);
    if (ec) return false;
    std::vector<char> out(256 << 10);
    uint64_t sent = 0;
    bool ended = false, failed = false;
    while (sent < limit) {
      size_t want = size_t(std::min<uint64_t>(out.size(), limit - sent));
      auto [n, err] = resp.bodyStream(out.data(), want);
      if (err) {
        failed = true;
        break;
      }
      // The end of the source completes a chunked body, but with a promised length it means that
      // bytes are missing.
      if (n == 0) {
        ended = true;
        break;
      }
      n = std::min(n, want);
      if (chunked) {
        // The chunk size is written in hex, so a full buffer of 262144 bytes is announced as
        // "40000". Size, data and line end go out in one write.
        std::string size = Format("%zx\r\n", n);
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(out.data(), n),
                                               asio::buffer("\r\n", 2)};
        asio::write(s, bufs, ec);
      } else {
        asio::write(s, asio::buffer(out.data(), n), ec);
      }
      if (ec) return false;
      sent += n;
      if (resp.cutBody) break;
    }
    // The closing chunk tells the client that the body is whole, so it is sent only when the
    // source ended normally. In other cases the connection is dropped, and the client can tell
    // that the body is short.
    bool complete = !failed && !resp.cutBody && (chunked ? ended : sent == limit);
    if (complete && chunked) {
      asio::write(s, asio::buffer("0\r\n\r\n", 5), ec);
      if (ec) return false;
    }
    if (!complete) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
  } else if (resp.cutBody) {
    // Half the promised body, then the connection goes away without a TLS
    // close, the way a crashed peer or a broken path looks.
    std::string out = head;
    // Content-Length already names the full size: for a body of 10 bytes the client is promised 10
    // and receives 5.
    if (body) out += resp.body.substr(0, resp.body.size() / 2);
    asio::write(s, asio::buffer(out), ec);
    ::shutdown(fd, SHUT_RDWR);
    return false;
  } else {
    // Header and body go out in a single write.
    if (body) head += resp.body;
    asio::write(s, asio::buffer(head), ec);
    if (ec) return false;
  }
  if (leftover) {
    lingerClose(fd);
    return false;
  }
  if (!keepAlive) {
    // Sends the TLS close, which tells the client that this is a proper end and not a cut. An
    // error no longer matters, as the connection ends either way.
    s.shutdown(ec);
    return false;
  }
  return true;
}

// Binds and listens but does not accept yet. Clients that connect early wait in the system's queue
// until the first SetIdentity starts the acceptor.
Result<std::unique_ptr<TlsServer>> TlsServer::Listen(const std::string& host, uint16_t port, Dispatch dispatch,
                                                     StreamCheck streamCheck) {
  auto impl = std::make_shared<Impl>();
  impl->dispatch = std::move(dispatch);
  impl->streamCheck = std::move(streamCheck);
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", strerror(errno));
  int one = 1;
  // Allows binding the port again right after a restart, while old connections are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::string h = host;
    // Accepts "[::1]" as well as "::1"; inet_pton takes the address without brackets.
    if (!h.empty() && h.front() == '[') h = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1) {
      ::close(fd);
      return Errorf("listen: %s is not an IP address", host.c_str());
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      return Errorf("listen: %s is not an IP address", host.c_str());
    }
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may change errno before the message is made.
    int e = errno;
    ::close(fd);
    return Errorf("listen on %s:%u: %s", host.c_str(), unsigned(port), strerror(e));
  }
  std::string name = sockName(fd);
  // Read back from the socket, since port 0 lets the system choose one. "[::1]:8443" gives 8443.
  impl->port = uint16_t(std::stoi(name.substr(name.rfind(':') + 1)));
  impl->listenFd = fd;
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return Errorf("pipe: %s", strerror(errno));
  }
  return std::unique_ptr<TlsServer>(new TlsServer(impl));
}

TlsServer::~TlsServer() { Stop(); }

// May be called again to change the certificate while running. The new context is finished before
// it is swapped in, so a bad certificate or key returns an error and leaves the current one in
// use.
Error TlsServer::SetIdentity(const std::string& certPEM, const std::string& keyPEM) {
  try {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    c->use_certificate_chain(asio::buffer(certPEM));
    c->use_private_key(asio::buffer(keyPEM), ssl::context::pem);
    bool first;
    {
      std::lock_guard lock(impl_->mu);
      // Decided under the lock together with the swap, so only one call starts the acceptor.
      first = !impl_->ctx;
      impl_->ctx = c;
    }
    if (first) {
      auto self = impl_;
      impl_->acceptor = std::thread([self] { self->acceptLoop(self); });
    }
    return {};
  } catch (const std::exception& e) {
    return Errorf("tls: %s", e.what());
  }
}

uint16_t TlsServer::Port() const { return impl_->port; }

// Only shuts the sockets down; each serving thread then fails its next read or write and cleans up
// itself. The server goes on accepting new connections.
void TlsServer::DropConnections() {
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
}

// Waits until all connection threads have ended, so it must not be called from a handler, whose
// own thread is among those counted. Later calls return at once.
void TlsServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  if (impl_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
  }
  // Joined without holding the lock, which the acceptor may need to finish. The descriptors it
  // polls may be closed only after it has ended.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listenFd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  std::unique_lock lock(impl_->mu);
  // With the acceptor gone, no new entries can appear. The shutdown wakes threads blocked on a
  // socket, and the wait releases the lock so that they can sign off.
  for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace quelt::corvelsim
