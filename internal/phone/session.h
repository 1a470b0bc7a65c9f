// The session with the Corvel appliance and its PBX: one per desktop process,
// shared by the feature objects (features.h, chat.h, files.h, drive.h) that
// hold it. It keeps the settings, the appliance connection (cookie jar,
// login, single sign-on refresh token), pins the servers' certificates and
// dials the PBX for the softphone's WebSocket relay.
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

// Query parameters in arrival order (as ParseQuery gives them).
using Query = std::vector<std::pair<std::string, std::string>>;

// An appliance answer relayed as it came.
struct Reply {
  int status = 0;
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
class Session {
 public:
  using NowFunc = std::function<Clock::time_point()>;
  using SourceFunc = std::function<Result<std::string>(const std::string& remoteIP)>;

  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Called with (authority, value) when a trust value is to be recorded.
  // Set by the owner before the session is used.
  void SetPinCallbacks(PinFunc onCorvelPin, PinFunc onPBXPin);
  // Replaces the clock used by the refusal back-off and pending sign-ins.
  void SetClock(NowFunc now);
  // Period of the network-path check (0 or less: 2 seconds) and how it learns
  // the local source address for a destination (none: the system's route).
  void SetPathWatch(Duration every, SourceFunc sourceOf);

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

  // ---- For the feature objects of this module. ----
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
  // Forgets the login of the given appliance client (after a 401 or redirect).
  void markLoggedOut(const std::shared_ptr<HttpClient>& http);
  // Closes the PBX connection (once) when the path to the PBX changes, except
  // while a call is up. Returns when the context ends or after closing.
  void watchPath(const Context& ctx, const TLSConn& conn, const std::function<void()>& close);
  // Changes whenever the session is reset or signed out: what a feature
  // learned under an older epoch is stale.
  uint64_t Epoch();

  // Observers for tests and the local API.
  bool loggedIn();
  std::shared_ptr<Trust> corvelTrust();
  std::shared_ptr<Trust> pbxTrust();

 private:
  friend class Profile;
  friend class Proxy;
  friend class Chat;
  friend struct SessionTestAccess;

  // One JSON request with a single repeat after 401 or a redirect.
  Result<Reply> call(const Context& ctx, const std::string& method, const std::string& path,
                     const std::optional<std::string>& body);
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
  uint64_t epoch_ = 0;
  std::atomic<bool> inCall_{false};
  Duration pathEvery_{};
  SourceFunc sourceOf_;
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
