// The client of the Corvel appliance and its PBX: one per desktop process,
// shared by every task. It keeps the appliance session (cookie jar, login,
// single sign-on refresh token), pins the servers' certificates and dials the
// PBX for the softphone's WebSocket relay.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/phone/httpclient.h"
#include "internal/phone/tlsconn.h"
#include "internal/phone/trust.h"
#include "internal/http/http.h"

namespace quelt::phone {

// Fixed conditions; callers test them with Is, also when wrapped.
extern const Error ErrNotConfigured;    // "phone server not configured"
extern const Error ErrNoCredentials;    // "no stored credentials"
extern const Error ErrRejected;         // "Corvel rejected the credentials"
extern const Error ErrNoSession;        // "Corvel answered without a session"
extern const Error ErrSignIn;           // "single sign-on: sign in in the browser"
extern const Error ErrWrongUser;        // "single sign-on: signed in as another user"
extern const Error ErrSSOOff;           // "single sign-on is not on for this appliance"
extern const Error ErrSSORefused;       // "single sign-on refused"
extern const Error ErrNoSignIn;         // "no sign-in in progress"
extern const Error ErrPasswordRefused;  // "the appliance refused the password"
extern const Error ErrTooManyAttempts;  // "too many wrong passwords: try again later"

// Every request to the appliance and the PBX names the client this way.
inline constexpr const char* kUserAgent = "QueltClient/1.0 (softphone)";

// The module's log; the application points it at its own log at start-up.
void SetLog(LogFunc fn);
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Settings {
  std::string Corvel;     // the address as the user typed it
  std::string Username;
  std::string Password;   // may be empty for single sign-on users
  std::string CorvelPin;  // "", "public" or a SHA-256 in hex
  std::string PBX;        // authority, default port 443
  std::string PBXPin;
  bool operator==(const Settings&) const = default;
};

// Where single sign-on refresh tokens are kept, by account key
// ("user@host:port"). Every callback may be absent.
struct TokenStore {
  std::function<Result<std::string>(const std::string& account)> Get;
  std::function<Error(const std::string& account, const std::string& token)> Set;
  std::function<Error(const std::string& account)> Delete;
};

// What the signed-in account may use.
struct Features {
  bool VPN = false;
  bool Phone = false;
  bool Groupware = false;
  bool Cofra = false;
  bool Drive = false;
  bool Notes = false;
  bool Tasks = false;
  bool Known = false;
  std::string Reason;  // why the list is not known; omitted when empty

  Json ToJson() const;
  static Result<Features> FromJson(std::string_view text);
};

// The softphone account.
struct Account {
  bool Configured = false;
  std::string Extension;
  std::string Password;
  std::string DisplayName;
  std::vector<Json> IceServers;  // passed through unread

  Json ToJson() const;
  static Result<Account> FromJson(std::string_view text);
};

// Query parameters in arrival order (as ParseQuery gives them).
using Query = std::vector<std::pair<std::string, std::string>>;

// An appliance answer relayed as it came.
struct Reply {
  int status = 0;
  std::string body;
};

struct ProxyReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

struct Dialed {
  std::unique_ptr<TLSConn> conn;
  std::string authority;  // the PBX authority dialled
};

// The address rules of an authority ("host:port", IPv6 in brackets).
std::string ServerName(std::string_view authority);  // host without port or brackets
std::string HeaderHost(std::string_view authority);  // host alone on port 443, else the authority
std::string HostName(std::string_view authority);    // server name, re-bracketed for IPv6

// The content type of a proxied answer, judged from its first bytes.
std::string SniffContentType(std::string_view body);


// A request body handed on as a stream (nothing held whole).
struct BodyStream {
  // Fills buf with up to n bytes and returns the count, 0 at the end. Empty:
  // no body.
  std::function<Result<size_t>(char* buf, size_t n)> read;
  int64_t length = -1;  // when the caller knows it
  explicit operator bool() const { return static_cast<bool>(read); }
};

// A relayed appliance answer streamed back to the caller, who must Close it
// (which also ends the appliance request and releases its time limit).
class RelayStream {
 public:
  int Status = 0;
  std::string ContentType;
  std::unique_ptr<HttpResponse> Body;
  CancelFunc release;  // the request's time limit

  RelayStream() = default;
  RelayStream(RelayStream&& o) noexcept
      : Status(o.Status), ContentType(std::move(o.ContentType)), Body(std::move(o.Body)), release(std::move(o.release)) {
    o.release = nullptr;
  }
  // Assigning over a live stream closes it first.
  RelayStream& operator=(RelayStream&& o) noexcept {
    if (this != &o) {
      (void)Close();
      Status = o.Status;
      ContentType = std::move(o.ContentType);
      Body = std::move(o.Body);
      release = std::move(o.release);
      o.release = nullptr;
    }
    return *this;
  }
  ~RelayStream() { (void)Close(); }

  // Up to n bytes of the body; 0 at its end (or without a body).
  Result<size_t> Read(char* buf, size_t n);
  // Closes the body (once) and then releases the time limit (once).
  Error Close();
};

struct ChatStream : RelayStream {};
struct FilesStream : RelayStream {
  std::string Disposition;
};

extern const Error ErrChatNotAllowed;   // "this chat request is not allowed"
extern const Error ErrFilesNotAllowed;  // "this file request is not allowed"

// The endpoint names the files relay knows ("read", "op", "download", "upload").
bool IsFileEndpoint(std::string_view name);

// Shared folders on the appliance.
struct DriveShare {
  std::string Name;
  std::string Comment;
};

struct DriveEntry {
  std::string Name;
  std::string Kind;  // "dir" for a folder
  int64_t Size = 0;
  int64_t MTime = 0;  // seconds since 1970-01-01 UTC
  bool ReadOnly = false;
  bool Stat = false;  // size and time are filled in
  std::string Version;
  bool IsDir() const { return Kind == "dir"; }
  Json ToJson() const;
};

// One state of a file on the appliance.
struct DriveVersion {
  int64_t MTime = 0;
  int64_t Size = 0;
  std::string Version;
  bool operator==(const DriveVersion&) const = default;
};

struct DriveBlocks {
  int64_t BlockSize = 0;
  int64_t Size = 0;
  std::vector<std::string> Hashes;
};

extern const Error ErrDriveDenied;         // "the appliance refused access to this file"
extern const Error ErrDriveNotFound;       // "this file is not on the share"
extern const Error ErrDriveExists;         // "something with that name is already there"
extern const Error ErrDriveNotEmpty;       // "this folder is not empty"
extern const Error ErrDriveNoSpace;        // "the share is full"
extern const Error ErrDriveConflict;       // "this file changed on the appliance since it was read"
extern const Error ErrDriveBusy;           // "the file is open elsewhere and cannot be replaced now"
extern const Error ErrDriveUnavailable;    // "shared folders are not available for this account"
extern const Error ErrDriveNoRanges;       // "the appliance does not serve byte ranges on downloads"
extern const Error ErrDriveNoBlocks;       // "the appliance does not describe files block by block"
extern const Error ErrDrivePatchRefused;   // "the appliance refused this patch"

// The detail a conflict carries: the appliance's version now, when it said.
struct DriveConflictDetail {
  std::optional<DriveVersion> Current;
};
// A conflict error (Is(err, ErrDriveConflict) holds) carrying current.
Error DriveConflict(std::optional<DriveVersion> current);
// For a conflict anywhere in err's chain: its current version (none when the
// appliance did not say) and true; anything else: none and false.
std::pair<std::optional<DriveVersion>, bool> DriveConflictCurrent(const Error& err);

// The Range header value for a read from offset of length bytes (negative:
// to the end); empty when the whole file is asked for.
std::string DriveRangeHeader(int64_t offset, int64_t length);

class Client {
 public:
  using NowFunc = std::function<Clock::time_point()>;
  using SourceFunc = std::function<Result<std::string>(const std::string& remoteIP)>;
  using LimitFunc = std::function<void(const std::string& path, Duration limit)>;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called with (authority, value) when a trust value is to be recorded.
  // Set by the owner before the client is used.
  void SetPinCallbacks(PinFunc onCorvelPin, PinFunc onPBXPin);
  // Replaces the clock used by the refusal back-off and pending sign-ins.
  void SetClock(NowFunc now);
  // Period of the network-path check (0 or less: 2 seconds) and how it learns
  // the local source address for a destination (none: the system's route).
  void SetPathWatch(Duration every, SourceFunc sourceOf);
  // Called with each relayed chat request's path and time limit just before
  // it is sent (none by default).
  void SetChatLimitWatch(LimitFunc watch);

  // Stores new settings; anything changed resets the session.
  void Configure(std::string corvel, std::string username, std::string password, std::string corvelPin,
                 std::string pbx, std::string pbxPin);
  void Configure(const Settings& s);

  std::string PBXHost();
  std::string PBXDomain();
  void SetInCall(bool inCall) { inCall_.store(inCall); }

  // A pinned TLS connection to the PBX (after making sure of the appliance
  // session).
  Result<Dialed> DialTLS(const Context& ctx);

  // Login, unlock and tokens.
  void SetTokenStore(TokenStore store);
  void SetTokenStore(decltype(TokenStore::Get) get, decltype(TokenStore::Set) set, decltype(TokenStore::Delete) del) {
    SetTokenStore(TokenStore{std::move(get), std::move(set), std::move(del)});
  }
  Error Unlock(const Context& ctx, const std::string& password);
  void SignOut();

  // Single sign-on through the user's browser.
  Result<std::string> BeginSignIn(const Context& ctx, const std::string& redirectURI, const std::string& locale);
  Error CompleteSignIn(const Context& ctx, const Query& query);
  bool SignedInWithSSO();

  // Features, softphone account and passthrough.
  phone::Features Features(const Context& ctx);
  Result<phone::Account> Account(const Context& ctx);
  Result<Reply> Passthrough(const Context& ctx, const std::string& method, const std::string& name,
                            const std::optional<std::string>& body);
  Result<ProxyReply> CorvelProxy(const Context& ctx, const std::string& method, const std::string& name,
                                 const Query& query, const std::optional<std::string>& body);


  // The softphone's WebSocket: upgrades the local request and relays it to
  // the PBX over a pinned TLS connection; writes its own errors.
  void ProxyWebSocket(http::ResponseWriter& w, http::Request& r);

  // Chat: the configuration for the page (without the token) and the relay
  // of the allowed Matrix routes.
  Result<Reply> ChatConfig(const Context& ctx);
  Result<ChatStream> ChatRelay(const Context& ctx, const std::string& method, const std::string& path,
                               const Query& query, const std::string& contentType, BodyStream body);

  // The file browser's relay of the four file endpoints.
  Result<FilesStream> FilesRelay(const Context& ctx, const std::string& method, const std::string& name,
                                 const Query& query, const std::string& contentType, BodyStream body);

  // Shared folders on the appliance. Paths are share-relative with "/".
  Result<std::vector<DriveShare>> DriveShares(const Context& ctx);
  // Entries and whether the listing is only part of the folder.
  Result<std::pair<std::vector<DriveEntry>, bool>> DriveList(const Context& ctx, const std::string& share,
                                                             const std::string& path);
  Result<DriveEntry> DriveStat(const Context& ctx, const std::string& share, const std::string& path);
  Result<DriveBlocks> DriveBlockHashes(const Context& ctx, const std::string& share, const std::string& path);
  // A whole file (offset <= 0, length < 0) or a range of it.
  Result<RelayStream> DriveRead(const Context& ctx, const std::string& share, const std::string& path,
                                int64_t offset, int64_t length);
  // Writes answer the new version, or none when the appliance did not say.
  Result<std::optional<DriveVersion>> DriveCreate(const Context& ctx, const std::string& share,
                                                  const std::string& folder, const std::string& name,
                                                  BodyStream body);
  Result<std::optional<DriveVersion>> DriveWrite(const Context& ctx, const std::string& share,
                                                 const std::string& folder, const std::string& name,
                                                 BodyStream body, const std::optional<DriveVersion>& base);
  Result<std::optional<DriveVersion>> DrivePatch(const Context& ctx, const std::string& share,
                                                 const std::string& folder, const std::string& name,
                                                 int64_t newSize, BodyStream delta,
                                                 const std::optional<DriveVersion>& base);
  Error DriveMkdir(const Context& ctx, const std::string& share, const std::string& folder, const std::string& name);
  Error DriveRename(const Context& ctx, const std::string& share, const std::string& path, const std::string& newName);
  Error DriveDelete(const Context& ctx, const std::string& share, const std::string& path, const std::string& kind);
  Error DriveMove(const Context& ctx, const std::string& share, const std::string& path, const std::string& toShare,
                  const std::string& toPath, const std::string& kind, bool move);

  // ---- Used by the module's relays and file operations. ----
  struct Conn {
    std::shared_ptr<HttpClient> http;
    std::string authority;
    std::string base;
    Settings settings;
  };
  // The appliance client without logging in.
  Result<Conn> connection();
  // A logged-in appliance client.
  Result<Conn> session(const Context& ctx);
  // The same with the long-request client (no overall time-out).
  Result<Conn> streamSession(const Context& ctx);
  // One JSON request with a single repeat after 401 or a redirect.
  Result<Reply> call(const Context& ctx, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body);
  // Forgets the login of the given appliance client (after a 401 or redirect).
  void markLoggedOut(const std::shared_ptr<HttpClient>& http);
  // Closes the PBX connection (once) when the path to the PBX changes, except
  // while a call is up. Returns when the context ends or after closing.
  void watchPath(const Context& ctx, const TLSConn& conn, const std::function<void()>& close);
  void watchPathAddrs(const Context& ctx, const std::string& localIP, const std::string& remoteIP,
                      const std::function<void()>& close);

  // Session opening and its parts (the login lock is held by the caller).
  Error openSession(const Context& ctx, const Conn& c);
  Error passwordLogin(const Context& ctx, const Conn& c);
  Error exchange(const Context& ctx, const Conn& c, Json fields);
  struct Discovery {
    bool enabled = false;
    std::string authorizationEndpoint;
    std::string clientId;
    std::string scope;
  };
  Result<Discovery> discover(const Context& ctx, const Conn& c);
  Error unlockRequest(const Context& ctx, const Conn& c, const std::string& password);
  void unlockAfterSignIn(const Context& ctx, const Conn& c);
  std::string storedToken(const Settings& s);
  void keepToken(const std::string& token, const Settings& s);
  void forgetToken(const Settings& s);

  // The chat token: the held one unless it is stale, else renewed once
  // under chatMu_ through ChatConfig.
  Result<std::string> chatToken(const Context& ctx, const std::string& stale);
  std::string heldChatToken();
  void setChatToken(std::string token);

  // Observers for tests and the local API.
  bool loggedIn();
  std::shared_ptr<Trust> corvelTrust();
  std::shared_ptr<Trust> pbxTrust();

 private:
  struct Pending {
    std::string state;
    std::string verifier;
    std::string redirectURI;
    Clock::time_point started;
  };

  Error backoffLocked();  // mu_ held
  Clock::time_point now();
  void resetLocked();     // mu_ held

  std::mutex mu_;
  Settings settings_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Trust> corvel_;
  std::shared_ptr<Trust> pbx_;
  bool loggedIn_ = false;
  bool rejected_ = false;
  Clock::time_point rejectedAt_{};
  std::mutex loginMu_;
  std::shared_ptr<HttpClient> stream_;
  std::string chatAccessToken_;
  std::mutex chatMu_;
  std::atomic<bool> inCall_{false};
  Duration pathEvery_{};
  SourceFunc sourceOf_;
  LimitFunc chatLimitWatch_;
  PinFunc onCorvelPin_;
  PinFunc onPBXPin_;
  TokenStore tokens_;
  std::string ssoAccount_;
  std::string ssoToken_;
  std::optional<Pending> pending_;
  bool unlockRefused_ = false;
  NowFunc now_;
};

}  // namespace quelt::phone
