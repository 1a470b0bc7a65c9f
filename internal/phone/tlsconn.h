// A raw TLS connection (the PBX leg of the softphone's WebSocket relay).
// Read and Write may run at the same time on two threads; Close may be called
// from any thread and wakes both.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/phone/trust.h"

struct ssl_st;
struct ssl_ctx_st;

namespace quelt::phone {

extern const Error ErrTimeout;  // "i/o timeout"
extern const Error ErrClosed;   // "use of closed network connection"

struct DialOptions {
  Duration connectTimeout = std::chrono::seconds(8);
  // TCP keep-alive: first probe after idle, then every interval, count probes.
  int keepIdleSec = 10;
  int keepIntervalSec = 5;
  int keepCount = 3;
  // How long unacknowledged data may wait before the connection fails.
  int userTimeoutMs = 25000;
};

class TLSConn {
 public:
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Dials authority ("host:port") and completes a TLS handshake whose
  // certificate is judged by trust. TLS 1.2 at least, no ALPN.
  static Result<std::unique_ptr<TLSConn>> Dial(const Context& ctx, const std::string& authority,
                                               std::shared_ptr<Trust> trust, const DialOptions& opts = {});

  // Up to n bytes; 0 when the peer has closed.
  Result<size_t> Read(char* buf, size_t n);
  // All n bytes, or an error.
  Error Write(const char* buf, size_t n);
  Error Write(const std::string& s) { return Write(s.data(), s.size()); }
  // Deadlines for later reads and writes; nullopt clears.
  void SetDeadline(std::optional<Clock::time_point> t);
  void SetReadDeadline(std::optional<Clock::time_point> t);
  void SetWriteDeadline(std::optional<Clock::time_point> t);
  void Close();

  // Addresses without port (IPv6 without brackets); empty when not IP.
  const std::string& LocalIP() const { return localIP_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  int fd() const { return fd_; }

 private:
  TLSConn() = default;
  // Waits for the socket; ErrClosed or ErrTimeout when that comes first.
  Error wait(short events, std::optional<Clock::time_point> deadline);

  int fd_ = -1;
  int wakeFd_ = -1;
  ssl_st* ssl_ = nullptr;
  ssl_ctx_st* ctx_ = nullptr;
  std::mutex sslMu_;
  std::mutex deadlineMu_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  std::atomic<bool> closed_{false};
  std::string localIP_;
  std::string remoteIP_;
};

// The local address the system would use now to reach remoteIP (a UDP socket
// is connected, never sent on, and its address read).
Result<std::string> SystemSourceOf(const std::string& remoteIP);

}  // namespace quelt::phone
