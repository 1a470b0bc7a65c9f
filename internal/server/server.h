// The loopback HTTP server of the desktop client: the built-in front-end and
// the token-guarded JSON API.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/debloat/debloat.h"
#include "internal/phone/phone.h"
#include "internal/server/backend.h"
#include "internal/http/http.h"
#include "internal/update/types.h"
#include "internal/vpn/types.h"

namespace quelt::server {

inline constexpr uint16_t kDefaultPort = 47316;

// A place in the front-end a notification or a window request opens.
struct NotifyTarget {
  std::string view;
  std::string id;
  std::string at;
};
Json ToJson(const NotifyTarget& t);

struct StickyNote {
  std::string note;
  std::string collection;
};

// What the local API needs of the sticky-note windows.
class StickyHost {
 public:
  virtual ~StickyHost() = default;
  virtual bool Close(const std::string& note) = 0;
  virtual bool Flushed(const std::string& note, bool saved) = 0;
  struct Listing {
    std::vector<StickyNote> notes;
    int limit = 0;
  };
  virtual Listing List() = 0;
  virtual Error Open(const std::string& note, const std::string& collection) = 0;
  virtual bool Paint(const std::string& note, const std::string& colour) = 0;
  virtual bool Ready() = 0;
};
// Optional capabilities a host may also offer (found with dynamic_cast).
class StickyAccounts {
 public:
  virtual ~StickyAccounts() = default;
  virtual void AccountChanged(const std::string& corvelAuthority, const std::string& username) = 0;
};
class StickyFlushRequests {
 public:
  virtual ~StickyFlushRequests() = default;
  virtual bool FlushedRequest(const std::string& note, bool saved, uint64_t request) = 0;
};
class StickyMover {
 public:
  virtual ~StickyMover() = default;
  virtual bool Drag(const std::string& note) = 0;
};
class StickyOrdinary {
 public:
  virtual ~StickyOrdinary() = default;
  virtual bool Ordinary() = 0;
};

using UpdateApplier = std::function<Error()>;
using WindowRaiser = std::function<void()>;
using WindowVisibility = std::function<bool()>;
using Notifier = std::function<bool(const std::string& title, const std::string& body, const std::optional<NotifyTarget>& target)>;
using URLOpener = std::function<Error(const std::string& url)>;

// Request body limits.
inline constexpr size_t kSmallBody = 64 * 1024;

class Server {
 public:
  // Creates the token, the router and the appliance client; the only failure
  // is the token's.
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<Backend> backend, std::string version);
  ~Server();

  // 127.0.0.1:47316, or any free loopback port when that one cannot be had.
  Result<std::shared_ptr<http::Listener>> Listen();
  // Serves the routes on the listener until it fails.
  Error Serve(std::shared_ptr<http::Listener> listener);
  // Stops serving and closes open connections (tests and orderly exits).
  void Shutdown();

  const std::string& Token() const { return token_; }

  void SetDomainCorvel(std::string address) { domainCorvel_ = std::move(address); }
  void SetUpdateApplier(UpdateApplier f) { applyUpdate_ = std::move(f); }
  void SetWindowRaiser(WindowRaiser f) { raiseWindow_ = std::move(f); }
  void SetWindowVisibility(WindowVisibility f) { windowVisible_ = std::move(f); }
  void SetNotifier(Notifier f) { notify_ = std::move(f); }
  void SetBrowserOpener(URLOpener f) { openBrowser_ = std::move(f); }
  void SetLinkOpener(URLOpener f) { openURL_ = std::move(f); }
  void SetStickyHost(std::shared_ptr<StickyHost> host) { stickies_ = std::move(host); }

  // Keeps a place for the window to open at until the front-end takes it.
  void OpenTarget(const std::optional<NotifyTarget>& target);

  // The whole route table as one handler, for requests addressed to this
  // server by a loopback name (see loopbackHost).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The appliance client, for the shared folders and diagnostics.
  std::shared_ptr<phone::Client> Phone() const { return phone_; }
  // Brings the appliance client up to date with the configuration on disk.
  config::Config SyncPhone() { return syncPhone(); }

 private:
  Server() = default;
  friend struct ServerTestAccess;
  friend struct DesktopTestAccess;
  std::optional<NotifyTarget> takeOpenTarget();

  // Guards.
  http::Handler auth(http::Handler h) const;
  http::Handler authQuery(http::Handler h) const;
  http::Handler authEither(http::Handler h) const;
  using StickyHandler = std::function<void(http::ResponseWriter&, http::Request&, StickyHost&)>;
  http::Handler stickyRoute(const char* method, StickyHandler h) const;
  bool tokenMatches(std::string_view presented) const;

  void registerRoutes();

  // VPN, status and update endpoints.
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleDisconnect(http::ResponseWriter& w, http::Request& r);
  void handleUpdate(http::ResponseWriter& w, http::Request& r);
  void handleUpdateCheck(http::ResponseWriter& w, http::Request& r);
  void handleUpdateApply(http::ResponseWriter& w, http::Request& r);

  // Desktop endpoints.
  void handleNotify(http::ResponseWriter& w, http::Request& r);
  void handleNotifications(http::ResponseWriter& w, http::Request& r);
  void handleShowWindow(http::ResponseWriter& w, http::Request& r);
  void handleOpenURL(http::ResponseWriter& w, http::Request& r);
  void handleAutostart(http::ResponseWriter& w, http::Request& r);
  void handleDebloat(http::ResponseWriter& w, http::Request& r);
  // The clean-up script's module; tests give a fake one.
  debloat::Runner debloat_ = debloat::System();

  // Sticky-note endpoints (behind stickyRoute).
  void handleStickyList(http::ResponseWriter& w, http::Request& r, StickyHost& host);
  void handleStickyOpen(http::ResponseWriter& w, http::Request& r, StickyHost& host);
  void handleStickyClose(http::ResponseWriter& w, http::Request& r, StickyHost& host);
  void handleStickyPaint(http::ResponseWriter& w, http::Request& r, StickyHost& host);
  void handleStickyFlushed(http::ResponseWriter& w, http::Request& r, StickyHost& host);
  void handleStickyDrag(http::ResponseWriter& w, http::Request& r, StickyHost& host);

  // Configuration, password and sign-in endpoints.
  void handleConfig(http::ResponseWriter& w, http::Request& r);
  void handlePassword(http::ResponseWriter& w, http::Request& r);
  void handleConnect(http::ResponseWriter& w, http::Request& r);
  void handleFeatures(http::ResponseWriter& w, http::Request& r);
  void handlePhoneConfig(http::ResponseWriter& w, http::Request& r);
  void handlePhoneCall(http::ResponseWriter& w, http::Request& r);
  void handleSSO(http::ResponseWriter& w, http::Request& r);
  void handleSSOStart(http::ResponseWriter& w, http::Request& r);
  void handleSSOCallback(http::ResponseWriter& w, http::Request& r);
  // Relays to the appliance and the PBX.
  void registerRelayRoutes();
  void handleCorvelProxy(http::ResponseWriter& w, http::Request& r, const std::string& name);
  void handlePhonePassthrough(http::ResponseWriter& w, http::Request& r, const std::string& name);
  void handleChatConfig(http::ResponseWriter& w, http::Request& r);
  void handleChatRelay(http::ResponseWriter& w, http::Request& r);
  void handleFilesRelay(http::ResponseWriter& w, http::Request& r);
  void handleWS(http::ResponseWriter& w, http::Request& r);

  config::Config syncPhone();
  void syncPhoneForChat();
  Json configSnapshot(const config::Config& c);
  bool fromDomain(const config::Config& c) const;
  bool waitingForPassword(const config::Config& c);
  Result<std::string> keptPassword(const std::string& username);
  using AuthorityOf = std::function<std::string(const config::Config&)>;
  using FieldOf = std::function<std::string&(config::Config&)>;
  phone::PinFunc trustRecorder(AuthorityOf authorityOf, FieldOf field, std::string label);

  std::atomic<bool> debloatRunning_{false};
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<phone::Client> phone_;
  std::string token_;
  std::string version_;
  UpdateApplier applyUpdate_;
  WindowRaiser raiseWindow_;
  WindowVisibility windowVisible_;
  Notifier notify_;
  std::mutex openMu_;
  std::optional<NotifyTarget> openTarget_;
  URLOpener openBrowser_;
  URLOpener openURL_;
  std::shared_ptr<StickyHost> stickies_;
  std::atomic<std::shared_ptr<const std::string>> ssoLocale_;
  std::string domainCorvel_;
  http::Mux mux_;
  std::mutex chatSyncMu_;
  std::chrono::steady_clock::time_point chatSyncedAt_{};
  std::mutex configMu_;

  std::unique_ptr<http::Server> http_;
  std::mutex httpMu_;
};

// Reply helpers every handler uses.
void writeJSON(http::ResponseWriter& w, int status, const Json& value);
void writeErr(http::ResponseWriter& w, int status, const std::string& message);

// The request's host when it names this server: "127.0.0.1:<port>" or
// "localhost:<port>" with the port the connection came in on (the name in
// lower case); none for any other name, so a page on a name rebound to the
// loopback address gets nothing.
std::optional<std::string> loopbackHost(const http::Request& r);
// The request carries no Origin (not a page) or the origin of a page of this
// server at the request's own host.
bool fromOwnPage(const http::Request& r);

// 64 lower-case hex digits from the random source.
Result<std::string> newToken();

// Two trust values name the same record: both trimmed, compared ignoring case.
bool sameTrustRecord(const std::string& a, const std::string& b);

// The first link rule an address breaks, as the text shown to the user.
Error checkOpenURL(std::string_view address);
// Whether a note or collection reference may be handed to the note host.
Error checkStickyRef(std::string_view href);
// The note host's refusal of a note beyond its limit.
extern const Error ErrStickyLimit;  // "the desktop holds the most sticky notes it may"

}  // namespace quelt::server
