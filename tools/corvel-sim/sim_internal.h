// Pieces shared by the sim's translation units: the request and reply seen
// by route handlers, the TLS server seam, certificates and the sim's state.
// New areas of the appliance add an Add*Routes function and register it in
// Sim::Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::corvelsim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Req {
  std::string method;
  std::string path;      // full decoded path, base path included
  std::string rel;       // path below the base path ("/api/..."); empty when outside it
  std::string rawQuery;  // after "?"
  HeaderList headers;
  std::string body;  // empty on routes that stream their body
  std::string localAddr;
  // Set on routes that stream their body (Route::streamBody): fills up to n
  // bytes and returns how many, 0 at the end. Use ReadBody.
  std::function<Result<size_t>(char*, size_t)> bodySource;
  size_t bodyRead = 0;  // of body, when it is handed out by ReadBody

  // The request body in pieces, 0 at the end, streamed or not.
  Result<size_t> ReadBody(char* buf, size_t n);

  std::string Header(std::string_view name) const;  // first value, or empty
  std::string Query(std::string_view key) const;    // first value, decoded
  bool HasQuery(std::string_view key) const;
  std::string Form(std::string_view key) const;     // from a form-encoded body
  std::string Cookie(std::string_view name) const;
};

// A connection handed over to a handler (protocol upgrades such as
// WebSockets): plain bytes over the TLS session.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;  // 0 at the end
  virtual bool Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

struct Resp {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool cutBody = false;  // send the headers and half the body, then close
  // When set, the status line and headers are sent and the connection is
  // handed to this function instead of a body.
  std::function<void(Conn&)> takeover;
  // A body made while it is sent, for replies too large to hold: fills up to
  // n bytes and returns how many (0 at the end); an error, or an end before
  // bodyLength, cuts the connection. bodyLength -1: sent chunked.
  std::function<Result<size_t>(char*, size_t)> bodyStream;
  int64_t bodyLength = -1;

  void SetHeader(const std::string& name, const std::string& value);
  void AddHeader(const std::string& name, const std::string& value);
  void SendJson(int st, const Json& j);
  void SendError(int st, const std::string& word);  // {"error": word}
  void SendHtml(int st, std::string html);
  void Redirect(const std::string& location, int st = 302);
  // Streams `length` bytes of the open file `fd` from `from` as the body;
  // the reply owns (and closes) fd from here on.
  void StreamFile(int fd, int64_t from, int64_t length);
};

// The HTTPS server: one thread per connection, HTTP/1.1 with keep-alive.
class TlsServer {
 public:
  using Dispatch = std::function<void(Req&, Resp&)>;
  // Asked once the headers are in (body still unread): true hands the body
  // to the handler as a stream, with no size limit.
  using StreamCheck = std::function<bool(const Req&)>;
  static Result<std::unique_ptr<TlsServer>> Listen(const std::string& host, uint16_t port, Dispatch dispatch,
                                                   StreamCheck streamCheck = {});
  ~TlsServer();
  Error SetIdentity(const std::string& certPEM, const std::string& keyPEM);
  uint16_t Port() const;
  void DropConnections();
  void Stop();

  struct Impl;

 private:
  explicit TlsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct KeyCert {
  std::string certPEM, keyPEM;
  std::string fingerprint;  // SHA-256 of the DER, lower-case hex
};
Result<KeyCert> MakeCA();
// A server certificate for hosts (names or IP literals), signed by ca or by
// itself when ca is null.
Result<KeyCert> MakeLeaf(const std::vector<std::string>& hosts, const KeyCert* ca);

std::string QueryEscape(std::string_view s);
std::vector<std::pair<std::string, std::string>> ParseQueryPairs(std::string_view raw);
std::string RandomToken(size_t bytes);  // unpadded base64url
std::string LowerUser(std::string_view user);
// ISO-8601 helpers in UTC ("2026-12-15T09:30:00Z").
std::string IsoUTC(std::chrono::system_clock::time_point t);
bool ParseIso(std::string_view s, std::chrono::system_clock::time_point* out);

struct Account {
  std::string user, password, displayName;
  Json features;
  Json softphone;
  Json prefs;
  Json history;
  int failedUnlocks = 0;
};

struct Session {
  std::string user;
  std::chrono::steady_clock::time_point created;
  bool unlocked = false;
};

struct AuthCode {
  std::string user, clientId, redirectUri, challenge;
  std::chrono::steady_clock::time_point expires;
};

struct Call;
using Handler = std::function<void(Call&)>;

enum class Guard {
  None,     // open
  Session,  // a live session cookie; without one 401 (or the redirect switch)
  Page,     // a live session cookie; without one a redirect to the login form
};

struct Route {
  std::string methods;  // "GET", "GET,POST", "" for any
  std::string path;     // below the base path
  bool prefix = false;  // matches everything below path
  Guard guard = Guard::None;
  Handler handler;
  bool streamBody = false;  // the handler reads the body with Req::ReadBody
};

struct Sim::State {
  Options opts;
  std::unique_ptr<TlsServer> server;
  std::string baseURL;
  std::vector<Route> routes;  // fixed after Start

  mutable std::mutex mu;  // guards everything below
  std::condition_variable stopCv;
  bool stopping = false;
  KeyCert ca, leaf;
  std::map<std::string, Account> accounts;  // by lower-case user name
  std::map<std::string, Session> sessions;  // by cookie value
  std::map<std::string, AuthCode> codes;
  std::map<std::string, std::string> refreshTokens;  // token -> lower-case user
  std::map<std::string, Sim::Fault> faults;
  std::vector<Sim::Logged> logged;  // the most recent requests (bounded)
  uint64_t loggedBase = 0;          // sequence number of logged[0]
  bool redirectWithoutSession = false;
  std::string unlockOutcome;
  int unlocks = 0;
  bool sso = false;
  std::string exchangeError;
  bool rotateRefresh = true;
  // Per-user data of the groupware and vault areas, made on first use.
  std::map<std::string, std::shared_ptr<void>> areas;
  // The files area (shares on disk, its switches); has its own lock.
  std::shared_ptr<struct FilesArea> files;
  // The chat area (under mu; long polls wait on stopCv, which every change
  // notifies) and the PBX listener with its own lock.
  std::shared_ptr<struct ChatArea> chat;
  std::shared_ptr<struct PBXArea> pbx;

  std::string clientId = "quelt-client";
  std::string cookiePath() const { return opts.basePath + "/"; }
  std::string cookieName() const { return "quelt_session"; }
  Account* account(const std::string& user);  // under mu
  // Area data for a user, made by make() the first time (under mu).
  template <class T, class F>
  T& area(const std::string& key, F make) {
    auto& slot = areas[key];
    if (!slot) slot = std::shared_ptr<void>(make());
    return *static_cast<T*>(slot.get());
  }
};

// What a handler gets: the state, the request, the reply, and the session
// user when the route has a guard (lower-case name).
struct Call {
  Sim::State& st;
  Req& req;
  Resp& resp;
  std::string user;
  std::string sessionId;
};

void AddCoreRoutes(Sim::State& st);
// The identity provider's decision on an authorization request (its query
// parameters): the address the browser is sent back to, or an error when the
// request is not one a callback may be sent for.
Result<std::string> AuthorizeDecision(Sim::State& st, const std::vector<std::pair<std::string, std::string>>& params,
                                      const std::string& user, bool approve);
void AddGroupwareRoutes(Sim::State& st);
void AddVaultRoutes(Sim::State& st);
// The files API over a folder tree on disk (made at Start when no root is
// given; an unusable root is an error).
Error AddFilesRoutes(Sim::State& st);
// The chat configuration and the Matrix routes behind base path + "/chat".
void AddChatRoutes(Sim::State& st);
// The update download server below "/updates/" when Options::updatesDir is set.
void AddUpdateRoutes(Sim::State& st);
// The PBX's WebSocket listener: started after the main server, stopped
// before it.
Error StartPBX(Sim::State& st);
void StopPBX(Sim::State& st);

}  // namespace quelt::corvelsim
