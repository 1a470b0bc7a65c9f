// The HTTP/1.1 server: Boost.Beast parses requests, replies are framed here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/http/http.h"

namespace quelt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

const Error ErrBodyTooLarge = Error::New("http: request body too large");
// RequestImpl::Read returns this bare when the interim reply cannot be sent and otherwise wrapped
// with the socket's reason, so callers should test for it with Is, not by comparing messages.
const Error ErrBodyRead = Error::New("http: the request body could not be read");

namespace {

constexpr size_t kBufferedReply = 16 * 1024;  // replies smaller than this get a Content-Length
constexpr size_t kMaxHeader = 1 << 20;
// The most an unread body may cost before closing is cheaper than reuse. The check comes before
// each 16 KiB read, so drainBody can take up to 262144 + 16384 = 278528 bytes.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr size_t kBodyReadBuffer = 256 * 1024;

// The text has a resolution of one second, so it is formatted once per second and shared by the
// connection threads. The lock covers both the cached string and the copy that is returned.
std::string httpDate() {
  static std::mutex mu;
  static time_t last = 0;
  static std::string cached;
  time_t now = time(nullptr);
  std::lock_guard lock(mu);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    last = now;
  }
  return cached;
}

std::string sockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_UNIX) {
    auto* u = reinterpret_cast<const sockaddr_un*>(&ss);
    // A first byte of zero means an unnamed or abstract socket, shown as "@". strnlen bounds the
    // copy because a path may fill sun_path without a terminator.
    return u->sun_path[0] ? std::string(u->sun_path, strnlen(u->sun_path, sizeof u->sun_path)) : std::string("@");
  }
  char host[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  // Whatever is neither Unix nor IPv4 is read as IPv6. The brackets keep the port apart from the
  // address's own colons, as in "[::1]:8080"; a zeroed address, left when the lookup failed, gives
  // "[::]:0".
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Replies with a 1xx, 204 or 304 status end at their headers in HTTP. Body bytes sent after them
// would be taken by the peer as the start of the next reply.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

// State shared by Serve, Shutdown and the detached connection threads. Each thread holds a
// shared_ptr to it, so it outlives the Server object if need be. mu guards conns, active, listener
// and stopping; handler is set at construction and then only called.
struct Server::Impl {
  Handler handler;
  asio::io_context io;  // never run: the sockets are used synchronously
  std::mutex mu;
  std::condition_variable cv;
  // Descriptors Shutdown may still act on. An entry goes before its descriptor is closed at the
  // end of serveConn, while active drops later, when the thread is about to end.
  std::set<int> conns;
  int active = 0;
  std::shared_ptr<Listener> listener;
  bool stopping = false;

  void serveConn(int fd);
};

namespace {

class Conn;

// The body side of one request. It borrows the parser, which lives for a single pass of the
// serveConn loop, so a handler must not keep the request after it returns.
class RequestImpl final : public Request {
 public:
  RequestImpl(tcp::socket& s, beast::flat_buffer& b, bhttp::request_parser<bhttp::buffer_body>& p)
      : sock_(s), buf_(b), parser_(p) {}
  Result<size_t> Read(char* out, size_t n) override;
  bool expectContinue = false;
  bool sentContinue = false;
  // Set once the body can no longer be read. Later reads then give 0 without touching the socket,
  // and drainBody closes the connection because the position of the next request is unknown.
  bool failed = false;

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
};

Result<size_t> RequestImpl::Read(char* out, size_t n) {
  if (n == 0 || parser_.is_done() || failed) return size_t{0};
  beast::error_code ec;
  // The peer may be holding the body back until it is told to go on, so the interim reply goes out
  // at the first real read. A handler that rejects the request without reading spares the peer the
  // upload.
  if (expectContinue && !sentContinue) {
    sentContinue = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::write(sock_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
    if (ec) {
      failed = true;
      return ErrBodyRead;
    }
  }
  // The parser reads into the connection's buffer, as much as it has room
  // for: a buffer sized for request heads would take large bodies in
  // slivers of a few hundred bytes.
  if (buf_.capacity() < kBodyReadBuffer) buf_.reserve(kBodyReadBuffer);
  // One pass may consume nothing but chunk framing and yield no body bytes. Returning 0 then would
  // look like the end of the body, so the loop goes on until there is data or the parser is done.
  for (;;) {
    auto& body = parser_.get().body();
    body.data = out;
    body.size = n;
    bhttp::read_some(sock_, buf_, parser_, ec);
    // need_buffer says that the caller's buffer is full, which is a normal outcome here, not a
    // failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed = true;
      return Wrap(ErrBodyRead, std::string(ErrBodyRead.message()) + ": " + ec.message());
    }
    // The parser lowers body.size to the space still free. With n = 1000 and 400 left over, 600
    // bytes were delivered.
    size_t got = n - body.size;
    if (got > 0 || parser_.is_done()) return got;
  }
}

// Builds one reply in one of two ways. Small bodies collect in pending_ and leave in Finish
// together with their head; a Flush or 16384 pending bytes switches to streaming, after which
// writes go straight to the socket. headSent_ marks the switch, and the head cannot change after
// it.
class WriterImpl final : public ResponseWriter {
 public:
  WriterImpl(tcp::socket& s, beast::flat_buffer& b, bool http11, bool keepAlive, bool head)
      : sock_(s), buf_(b), http11_(http11), keepAlive_(keepAlive), head_(head) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
    // The headers are copied here, so changes the handler makes through Header() afterwards do not
    // reach the peer.
    sent_ = header_;
  }
  bool Write(std::string_view data) override {
    if (hijacked_ || broken_) return false;
    if (!wroteHeader_) WriteHeader(200);
    // Body bytes for HEAD and for statuses without a body are dropped but reported as written, so
    // handlers need no special case for them.
    if (!bodyAllowed(status_) || head_) return true;
    if (!headSent_) {
      pending_.append(data);
      if (pending_.size() >= kBufferedReply) return startStream();
      return true;
    }
    return writeBody(data);
  }
  bool Flush() override {
    if (hijacked_ || broken_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (!headSent_) return startStream();
    return true;
  }
  // What blocks a takeover is a head already on the wire; a status that was merely recorded does
  // not. The caller gets a duplicate descriptor, since serveConn closes its own afterwards.
  std::optional<Hijacked> Hijack() override {
    if (headSent_ || hijacked_) return std::nullopt;
    Hijacked h;
    h.fd = ::dup(sock_.native_handle());
    if (h.fd < 0) return std::nullopt;
    // The peer may have sent bytes of the new protocol right behind the request head. They are
    // already out of the socket, so they must travel with the descriptor or be lost.
    auto data = buf_.data();
    h.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    hijacked_ = true;
    return h;
  }
  bool HeaderWritten() const override { return wroteHeader_; }
  // This sends nothing and closes nothing itself. Finish sees the flag and returns false, leaving
  // out a buffered reply or the final chunk of a streamed one, and serveConn then closes the
  // connection.
  void Abort() override {
    aborted_ = true;
    keepAlive_ = false;
  }

  // Completes the reply; false when the connection must not be reused.
  bool Finish() {
    if (hijacked_ || aborted_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (!headSent_) {
      // The whole body is known at this point, so its length can be stated and chunking is not
      // needed. A length set by the handler stands and is checked by lengthOK below.
      if (bodyAllowed(status_) && !sent_.Has("Content-Length")) sent_.Set("Content-Length", std::to_string(pending_.size()));
      std::string head = headText(false);
      if (head_) pending_.clear();
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(pending_)};
      beast::error_code ec;
      asio::write(sock_, bufs, ec);
      if (ec) return false;
      headSent_ = true;
      return keepAlive_ && lengthOK(pending_.size());
    }
    // A chunk of size zero ends a chunked body. Without it the peer would keep waiting or treat
    // the reply as cut off.
    if (chunked_) {
      beast::error_code ec;
      asio::write(sock_, asio::buffer("0\r\n\r\n", 5), ec);
      if (ec) return false;
    }
    return keepAlive_ && !broken_ && !closeDelimited_ && lengthOK(written_);
  }
  bool Hijacked_() const { return hijacked_; }
  void ForceClose() { keepAlive_ = false; }

 private:
  // Tells whether the body matched the declared length. If a handler declares 10 and writes 7, the
  // peer would take the next reply's first 3 bytes as body, so the connection must close. HEAD and
  // statuses without a body pass, as their length describes nothing that was sent.
  bool lengthOK(uint64_t n) const {
    auto cl = sent_.Get("Content-Length");
    if (cl.empty() || head_ || !bodyAllowed(status_)) return true;
    return cl == std::to_string(n);
  }

  // Besides building text, this settles the framing: it may set chunked_ or closeDelimited_, which
  // writeBody and Finish rely on. It must therefore run before any body byte is sent, and runs
  // once per reply.
  std::string headText(bool streaming) {
    if (!sent_.Has("Date")) sent_.Set("Date", httpDate());
    // An empty reply that is not streamed gets no type. Otherwise the type is guessed from what is
    // pending: "<" as the first character after white space means HTML, and anything else,
    // including a stream flushed before its first byte, is plain text.
    if (bodyAllowed(status_) && !sent_.Has("Content-Type") && !(pending_.empty() && !streaming)) {
      bool html = !pending_.empty() && TrimSpace(pending_).substr(0, 1) == "<";
      sent_.Set("Content-Type", html ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
    }
    if (streaming && bodyAllowed(status_) && !sent_.Has("Content-Length") && !head_) {
      if (http11_) {
        sent_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        // HTTP/1.0 has no chunked coding, so closing the connection is what marks the end of a
        // body of unknown length. keepAlive_ must be cleared before the Connection header is
        // decided below.
        closeDelimited_ = true;
        keepAlive_ = false;
      }
    }
    if (!keepAlive_) sent_.Set("Connection", "close");
    std::string out = Format("HTTP/1.%d %d %s\r\n", http11_ ? 1 : 0, status_, StatusText(status_));
    for (const auto& [k, v] : sent_.Items()) {
      out += k;
      out += ": ";
      // Line breaks in a value would split the header: drop them.
      for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool startStream() {
    std::string head = headText(true);
    beast::error_code ec;
    asio::write(sock_, asio::buffer(head), ec);
    headSent_ = true;
    if (ec) {
      broken_ = true;
      return false;
    }
    std::string body;
    // Emptying pending_ before the write ensures that bytes collected so far are sent once, as the
    // first piece of the stream.
    body.swap(pending_);
    return body.empty() || writeBody(body);
  }

  bool writeBody(std::string_view data) {
    // An empty chunk would be read as the end of a chunked body, so empty writes send nothing.
    if (data.empty()) return true;
    beast::error_code ec;
    if (chunked_) {
      char size[24];
      // The chunk size is hexadecimal: 255 bytes are announced as "ff". Sixteen digits, the line
      // end and the terminator make 19 characters, which fits the buffer.
      int n = snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size, static_cast<size_t>(n)), asio::buffer(data.data(), data.size()),
                                             asio::buffer("\r\n", 2)};
      asio::write(sock_, bufs, ec);
    } else {
      asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    }
    if (ec) {
      broken_ = true;
      return false;
    }
    // Counts body bytes without chunk framing, so that Finish can compare the total with a
    // declared Content-Length.
    written_ += data.size();
    return true;
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  bool http11_, keepAlive_, head_;
  Headers header_, sent_;
  int status_ = 200;
  bool wroteHeader_ = false, headSent_ = false, chunked_ = false, closeDelimited_ = false;
  bool hijacked_ = false, broken_ = false, aborted_ = false;
  std::string pending_;
  uint64_t written_ = 0;
};

// Cancels a request's context when its peer goes away while the handler
// runs, so work done for the request (an appliance call) stops with it. One
// thread watches every connection of the process for hang-ups.
class PeerWatch {
 public:
  static PeerWatch& Get() {
    static PeerWatch* w = new PeerWatch();
    return *w;
  }

  // Returns an id for Remove, or 0 when the connection is not watched; the request then runs
  // without hang-up detection. The lock spans registration and insertion, otherwise run() could
  // see the event before the callback is in the map and drop it.
  uint64_t Add(int fd, CancelFunc onGone) {
    if (ep_ < 0) return 0;
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    epoll_event ev{};
    // EPOLLRDHUP also fires when the peer shuts down just its sending side. One-shot delivery
    // keeps a lasting hang-up from waking the thread again and again.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    // Events carry the id, not the descriptor, because descriptor numbers are reused. A late event
    // for a finished request finds no entry and cannot cancel the request that now has the same
    // number.
    ev.data.u64 = id;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, std::move(onGone));
    return id;
  }

  void Remove(uint64_t id, int fd) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    watched_.erase(id);
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  PeerWatch() : ep_(epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ >= 0) std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(ep_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; i++) {
        // epoll_event is packed: copy the id out before taking a reference.
        const uint64_t id = evs[i].data.u64;
        CancelFunc f;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          // The callback is moved out and called without the lock, so that slow cancellation work
          // does not hold up Add and Remove on other connections.
          f = std::move(it->second);
          watched_.erase(it);
        }
        if (f) f();
      }
    }
  }

  int ep_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, CancelFunc> watched_;
};

void writeRaw(tcp::socket& sock, std::string_view text) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(text.data(), text.size()), ec);
}

// The two ends of a connection and, on a Unix-domain socket, the peer process.
struct ConnInfo {
  std::string remote;
  std::string local;
  std::optional<Request::PeerCred> peer;
};

// Takes fd into sock; false (fd closed) when it cannot be used.
bool adoptConn(int fd, tcp::socket& sock, ConnInfo& info) {
  sockaddr_storage peer{}, local{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  // The first call overwrote len with the size of the peer address, so it must be reset to the
  // full capacity.
  len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  if (peer.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) info.peer = Request::PeerCred{cred.pid, cred.uid, cred.gid};
  } else {
    int one = 1;
    // Without this, small streamed pieces could be held back until the peer acknowledges earlier
    // data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  beast::error_code ec;
  sock.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  info.remote = sockAddr(peer);
  info.local = sockAddr(local);
  return true;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

// Reads the next request's head into req. False when the connection ends
// here: the peer is done, or sent what is not a request (answered with 400).
bool readRequest(tcp::socket& sock, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& parser,
                 RequestImpl& req, const ConnInfo& info) {
  beast::error_code ec;
  parser.header_limit(kMaxHeader);
  // The parser's own body cap is lifted, leaving the limit to the handler, for example through
  // ReadAll.
  parser.body_limit(boost::none);
  bhttp::read_header(sock, buf, parser, ec);
  if (ec) {
    // A peer that closes between requests, or a connection shut down by the server, ends quietly.
    // A 400 needs some other error and bytes in the buffer, such as a malformed head.
    if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
        ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor && buf.size() > 0) {
      writeRaw(sock, kBadRequest);
    }
    return false;
  }
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.host = req.header.Get("Host");
  req.remoteAddr = info.remote;
  req.localAddr = info.local;
  req.peer = info.peer;
  // A chunked body has no length up front. With neither chunking nor a Content-Length the field
  // keeps its default of 0.
  if (parser.chunked()) {
    req.contentLength = -1;
  } else if (auto cl = parser.content_length()) {
    // A length past int64 would read as negative, that is unknown.
    if (*cl > static_cast<uint64_t>(INT64_MAX)) {
      writeRaw(sock, kBadRequest);
      return false;
    }
    req.contentLength = static_cast<int64_t>(*cl);
  }
  req.expectContinue = msg.version() == 11 && EqualFoldASCII(req.header.Get("Expect"), "100-continue");

  std::string_view target = req.target;
  // Absolute form: the host it names stands instead of the Host header, and
  // the path part is the path.
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    auto start = target.find("//") + 2;
    auto end = target.find_first_of("/?", start);
    req.host = std::string(target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    auto slash = target.find('/', start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  auto decoded = PercentDecode(req.rawPath, UrlPart::Path);
  // The path must decode and start with "/". The one exception is "OPTIONS *", which addresses the
  // server as a whole and keeps "*" as its path.
  if (decoded.err || req.rawPath.empty() || req.rawPath[0] != '/') {
    if (!(req.method == "OPTIONS" && req.rawPath == "*")) {
      writeRaw(sock, kBadRequest);
      return false;
    }
  }
  req.path = decoded.value;
  return true;
}

// Runs the handler under a context that the peer hanging up cancels; a
// handler that throws leaves a 500 and a connection that closes.
void dispatch(const Handler& handler, WriterImpl& w, RequestImpl& req, int fd) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req.ctx = ctx;
  uint64_t watch = PeerWatch::Get().Add(fd, cancel);
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    LogToStderr(Format("http: panic serving %s: %s", req.remoteAddr.c_str(), e.what()));
    if (!w.HeaderWritten()) {
      // Headers set for the intended reply, such as a Content-Length, would not fit the 500.
      w.Header() = Headers();
      w.WriteHeader(500);
    }
    w.ForceClose();
  }
  // The watch ends before the next request is read on this descriptor. The cancel that follows
  // releases the context on a normal return too, so work tied to it must not outlast the handler.
  PeerWatch::Get().Remove(watch, fd);
  cancel();
}

// A request whose body the handler did not read is drained, up to a limit,
// so the connection can serve the next one; otherwise it closes after the
// reply.
void drainBody(bhttp::request_parser<bhttp::buffer_body>& parser, RequestImpl& req, WriterImpl& w) {
  if (!parser.is_done() && !req.failed) {
    // The peer was not told to go on and may or may not send the body, so what comes next on the
    // connection cannot be known.
    if (req.expectContinue && !req.sentContinue) {
      w.ForceClose();
    } else {
      size_t drained = 0;
      char scratch[16 * 1024];
      while (!parser.is_done() && drained <= kDrainLimit) {
        auto r = req.Read(scratch, sizeof scratch);
        if (r.err || r.value == 0) break;
        drained += r.value;
      }
      if (!parser.is_done()) w.ForceClose();
    }
  }
  if (req.failed) w.ForceClose();
}

}  // namespace

// Handles requests in turn until one step says the connection cannot be reused. buf lives across
// passes because it may already hold the start of a pipelined request; the parser serves one
// message and is made anew.
void Server::Impl::serveConn(int fd) {
  tcp::socket sock(io);
  ConnInfo info;
  if (!adoptConn(fd, sock, info)) return;
  beast::flat_buffer buf;
  bool hijacked = false;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    RequestImpl req(sock, buf, parser);
    if (!readRequest(sock, buf, parser, req, info)) break;
    auto& msg = parser.get();
    WriterImpl w(sock, buf, msg.version() >= 11, msg.keep_alive(), req.method == "HEAD");
    dispatch(handler, w, req, fd);
    // This comes before draining because any unread bytes now belong to the new owner.
    if (w.Hijacked_()) {
      hijacked = true;
      break;
    }
    // Draining precedes Finish so that, for a reply still buffered, a decision to close can appear
    // in its Connection header.
    drainBody(parser, req, w);
    if (!w.Finish()) break;
  }
  {
    // The descriptor leaves conns before it is closed. In the other order its number could be
    // reused at once and Shutdown would hit an unrelated socket.
    std::lock_guard lock(mu);
    conns.erase(fd);
  }
  beast::error_code ec;
  // A shutdown acts on the socket itself, not on one descriptor, so it would also end the
  // duplicate given out by Hijack. Closing drops just this descriptor.
  if (!hijacked) {
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  sock.close(ec);
}

Server::Server(Handler handler) : impl_(std::make_shared<Impl>()) { impl_->handler = std::move(handler); }

Server::~Server() { Shutdown(); }

// Connections served this way are in neither conns nor active, so Shutdown does not interrupt or
// wait for them.
void Server::ServeConn(int fd) { impl_->serveConn(fd); }

Error Server::Serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return Error::New("http: server closed");
    impl_->listener = listener;
  }
  for (;;) {
    int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        // When descriptors or memory run out, the waiting connection stays queued and accept would
        // fail again at once. The pause keeps the loop from spinning until something is freed.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(impl_->mu);
        if (!impl_->stopping) continue;
      }
      int saved = errno;
      std::lock_guard lock(impl_->mu);
      if (impl_->stopping) return Error::New("http: server closed");
      return Errorf("accept: %s", strerror(saved));
    }
    // The stopping check and the registration share one lock. Either Shutdown finds the descriptor
    // in conns, or this thread sees stopping and closes it.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      ::close(fd);
      return Error::New("http: server closed");
    }
    impl_->conns.insert(fd);
    impl_->active++;
    std::thread([impl = impl_, fd] {
      impl->serveConn(fd);
      std::lock_guard l(impl->mu);
      impl->active--;
      impl->cv.notify_all();
    }).detach();
  }
}

// Can be called again, as the destructor does. It waits for running handlers, so a handler on a
// connection accepted by Serve must not call it: its own thread counts in active and the wait
// would not end.
void Server::Shutdown() {
  std::unique_lock lock(impl_->mu);
  // Set before the listener closes, so that Serve reports the failing accept as a closed server.
  impl_->stopping = true;
  if (impl_->listener) impl_->listener->Close();
  // Shutting down wakes threads blocked in a read or write; closing stays with serveConn, which
  // owns the descriptor.
  for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  impl_->cv.wait(lock, [&] { return impl_->active == 0; });
}

// ---- Listener

Listener::~Listener() { Close(); }

// The exchange lets one caller obtain the descriptor, so repeated or concurrent calls close it
// once. The shutdown wakes a thread blocked in accept, which closing alone does not do on Linux.
void Listener::Close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

Result<std::shared_ptr<Listener>> Listener::Listen(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  // A colon marks an IPv6 literal. Names are not resolved: inet_pton takes numeric addresses, so
  // "localhost" is an error.
  bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Errorf("listen tcp: invalid address %s", host.c_str());
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return Errorf("listen tcp: invalid address %s", host.c_str());
    len = sizeof *a;
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp: %s", strerror(errno));
  int one = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string shown = v6 ? "[" + host + "]" : host;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int saved = errno;
    ::close(fd);
    return Errorf("listen tcp %s:%u: %s", shown.c_str(), port, strerror(saved));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // With port 0 the kernel picks a free port, so the real number is read back for Port() and
  // Addr().
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t actual = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::shared_ptr<Listener>(new Listener(fd, shown, actual));
}

Result<std::shared_ptr<Listener>> Listener::ListenUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that a zero byte from the cleared struct still ends
  // it. An empty path is refused by the same test.
  if (path.empty() || path.size() >= sizeof a.sun_path) return Errorf("listen unix %s: path too long", path.c_str());
  memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen unix: %s", strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int saved = errno;
    ::close(fd);
    return Errorf("listen unix %s: %s", path.c_str(), strerror(saved));
  }
  // Port 0 marks a Unix socket, which makes Addr return the path alone.
  return std::shared_ptr<Listener>(new Listener(fd, path, 0));
}

std::string Listener::Addr() const { return port_ == 0 ? host_ : host_ + ":" + std::to_string(port_); }

}  // namespace quelt::http
