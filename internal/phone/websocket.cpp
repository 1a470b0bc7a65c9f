// The softphone's WebSocket: the page upgrades on the local API, we dial the
// PBX over a pinned TLS connection, send our own upgrade request there and
// copy bytes both ways without looking at them. The PBX's own answer to the
// upgrade reaches the page as the relay's first bytes.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/phone/browserconn.h"
#include "internal/phone/features.h"
#include "internal/phone/tlsconn.h"

namespace quelt::phone {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(15);
// Big enough that a bulk transfer moves in few system calls; one buffer per
// direction for the life of the relay.
constexpr size_t kCopyBuffer = 64 * 1024;

// Covers writing our upgrade request and waiting for the PBX's first answer
// bytes. Replaceable so tests need not wait for it.
std::atomic<int64_t> upgradeDeadlineNs{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::seconds(15))
                                           .count()};

// The PBX's reading side: the first read that returns bytes lifts the
// upgrade deadline, so an established relay has no time limit.
class deadlineClearer {
 public:
  explicit deadlineClearer(TLSConn& conn) : conn_(conn) {}

  Result<size_t> Read(char* buf, size_t n) {
    auto r = conn_.Read(buf, n);
    if (!cleared_ && !r.err && r.value > 0) {
      conn_.SetDeadline(std::nullopt);
      cleared_ = true;
    }
    return r;
  }

 private:
  TLSConn& conn_;
  bool cleared_ = false;
};

using Watch = std::function<void(const Context&, const std::function<void()>& close)>;

void relay(BrowserConn& browser, const std::string& buffered, TLSConn& pbx, const Watch& watch) {
  std::once_flag closed;
  auto closeBoth = [&] {
    std::call_once(closed, [&] {
      browser.Close();
      pbx.Close();
    });
  };

  auto [watchCtx, cancelWatch] = Context::WithCancel(Context::Background());
  std::thread watcher, upstream;
  try {
    if (watch) watcher = std::thread([&, ctx = watchCtx] { watch(ctx, closeBoth); });
    upstream = std::thread([&] {
      // Bytes the page sent right behind its upgrade request were already
      // read by the HTTP server: they go first.
      if (!buffered.empty() && pbx.Write(buffered)) {
        closeBoth();
        return;
      }
      std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
      while (true) {
        auto [n, err] = browser.Read(buf.get(), kCopyBuffer);
        if (err || n == 0 || pbx.Write(buf.get(), n)) break;
      }
      closeBoth();
    });
  } catch (const std::system_error& e) {
    Logf("phone: cannot start the PBX relay: %s", e.what());
    closeBoth();
  }

  if (upstream.joinable()) {
    deadlineClearer in(pbx);
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    while (true) {
      auto [n, err] = in.Read(buf.get(), kCopyBuffer);
      if (err || n == 0 || browser.Write(buf.get(), n)) break;
    }
    closeBoth();
    upstream.join();
  }
  cancelWatch();
  if (watcher.joinable()) watcher.join();
}

// Header values must not be able to add lines of their own.
bool safeHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// Exposed to the module's tests.
std::string upgradeRequest(const http::Headers& request, const std::string& authority) {
  std::string host = HeaderHost(authority);
  std::string out;
  out.reserve(256);
  out += "GET /pabx/ws HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  out += "Connection: Upgrade\r\n";
  out += "Upgrade: websocket\r\n";
  out += "Origin: https://" + host + "\r\n";
  out += std::string("User-Agent: ") + kUserAgent + "\r\n";
  for (const char* name :
       {"Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    std::string v = request.Get(name);
    if (v.empty() || !safeHeaderValue(v)) continue;
    out += name;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Duration setUpgradeDeadline(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(upgradeDeadlineNs.exchange(ns)));
}

void Proxy::WebSocket(http::ResponseWriter& w, http::Request& r) {
  if (!EqualFoldASCII(r.header.Get("Upgrade"), "websocket")) {
    http::PlainError(w, "websocket upgrade required", 400);
    return;
  }
  // Our writer can hand the connection over until a reply was started.
  if (w.HeaderWritten()) {
    http::PlainError(w, "streaming unsupported", 500);
    return;
  }

  Dialed d;
  {
    auto [ctx, release] = Context::WithTimeout(r.ctx, kDialTimeout);
    auto [dialed, err] = session_->DialTLS(ctx);
    release();
    if (err) {
      http::PlainError(w, "cannot reach the phone server: " + err.message(), 502);
      return;
    }
    d = std::move(dialed);
  }

  // SIP messages are small and latency-bound: no coalescing delay. Best
  // effort; the relay works without it.
  SetNoDelay(d.conn->fd());

  auto deadline = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(upgradeDeadlineNs.load()));
  d.conn->SetDeadline(Clock::now() + deadline);
  if (d.conn->Write(upgradeRequest(r.header, d.authority))) {
    d.conn->Close();
    http::PlainError(w, "phone server refused the connection", 502);
    return;
  }

  auto taken = w.Hijack();
  if (!taken) {
    d.conn->Close();
    return;
  }
  // The taken-over socket carries no deadline of ours; nothing to clear.
  BrowserConn browser(taken->fd);
  relay(browser, taken->buffered, *d.conn,
        [this, &d](const Context& ctx, const std::function<void()>& close) { session_->watchPath(ctx, *d.conn, close); });
}

}  // namespace quelt::phone
