// A small HTTP/1.1 server interface in the style of a request/response
// handler. Only server_linux.cpp sees the networking library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/url.h"

namespace quelt::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value, or empty
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

const char* StatusText(int status);

// Address encodings are base's; the name stays here for the layer's callers.
using ::quelt::QueryEscape;
// Removes "." and ".." elements and doubled slashes; keeps a trailing slash.
std::string CleanPath(std::string_view p);
// A decoded path written for a Location header: every character that could
// change where a browser goes ("\\", controls, "?", "#", spaces) is escaped.
std::string EscapePath(std::string_view p);

// File names in Content-Disposition. DispositionFilename reads the name a
// header gives (filename* before filename), empty when none. SafeFilename
// keeps the last element of a name without control characters, empty when
// nothing usable is left. AttachmentDisposition writes "attachment" with the
// name as a plain quoted fallback and in UTF-8 form.
std::string DispositionFilename(std::string_view header);
std::string SafeFilename(std::string_view name);
std::string AttachmentDisposition(std::string_view name);

extern const Error ErrBodyTooLarge;  // "http: request body too large"
extern const Error ErrBodyRead;      // the connection failed while reading a body

class Request {
 public:
  virtual ~Request() = default;

  std::string method;
  std::string target;    // the request-target as sent
  std::string path;      // decoded path
  std::string rawPath;   // path as sent (still escaped)
  std::string rawQuery;  // after "?", without it
  Headers header;
  std::string host;        // the Host header
  std::string remoteAddr;  // "ip:port" of the peer
  std::string localAddr;   // "ip:port" the connection arrived at
  int64_t contentLength = 0;  // -1 when unknown (chunked)
  // The peer process on a Unix-domain connection (SO_PEERCRED); none on TCP.
  struct PeerCred {
    int64_t pid = 0;
    int64_t uid = -1;
    int64_t gid = -1;
  };
  std::optional<PeerCred> peer;
  Context ctx;

  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  // Reads up to n bytes of the body; 0 at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads the whole body; more than limit bytes gives ErrBodyTooLarge.
  Result<std::string> ReadAll(size_t limit);
};

// A connection taken over from the server (for protocol upgrades).
struct Hijacked {
  int fd = -1;            // owned by the caller from now on
  std::string buffered;   // bytes the server had already read past the request head
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (implies status 200); false when the peer is gone.
  virtual bool Write(std::string_view data) = 0;
  // Pushes what is buffered to the peer now.
  virtual bool Flush() = 0;
  // Takes the connection away from the server; fails once a reply was started.
  virtual std::optional<Hijacked> Hijack() = 0;
  virtual bool HeaderWritten() const = 0;
  // Ends the reply as failed: the connection is closed without completing the
  // body, so the peer sees the failure instead of a short answer.
  virtual void Abort() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes a plain-text error reply with a line end, as a small server would.
void PlainError(ResponseWriter& w, std::string_view message, int status);
void NotFound(ResponseWriter& w, Request& r);
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status);

// A router: exact paths, and subtree paths ending in "/" that match everything
// below them; the longest matching pattern wins.
class Mux {
 public:
  void Handle(const std::string& pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The handler and pattern that would serve path.
  const Handler* Match(const std::string& path, std::string* pattern) const;

 private:
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> subtree_;  // longest first
};

// A listening TCP socket.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  static Result<std::shared_ptr<Listener>> Listen(const std::string& host, uint16_t port);
  // A Unix stream socket bound at path (which must not exist yet); the
  // caller sets its permissions and removes it.
  static Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path);
  std::string Addr() const;  // "127.0.0.1:47316", or the socket's path
  uint16_t Port() const { return port_; }
  int fd() const { return fd_; }
  void Close();

 private:
  Listener(int fd, std::string host, uint16_t port) : fd_(fd), host_(std::move(host)), port_(port) {}
  std::atomic<int> fd_;
  std::string host_;
  uint16_t port_;
};

// Serves handler on the listener, one thread per connection with keep-alive,
// no read, write or idle limits.
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  // Blocks until the listener fails or Shutdown is called.
  Error Serve(std::shared_ptr<Listener> listener);
  // Closes the listener and every open connection, then waits for the
  // connection threads to end.
  void Shutdown();
  // Serves one connection that is already open, in the caller's thread,
  // until it ends; fd is closed then.
  void ServeConn(int fd);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelt::http
