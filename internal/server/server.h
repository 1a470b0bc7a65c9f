// The loopback HTTP server of the desktop client: the built-in front-end and
// the token-guarded JSON API.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/server/backend.h"
#include "internal/http/http.h"
#include "internal/update/types.h"
#include "internal/vpn/types.h"

namespace quelt::phone {
class DriveRemote;
struct Features;
}  // namespace quelt::phone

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
// Called after a settings save, a sign-in or an account change.
using AccountChanged = std::function<void()>;

// Request body limits.
inline constexpr size_t kSmallBody = 64 * 1024;

struct Api;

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

  const std::string& Token() const;

  void SetDomainCorvel(std::string address);
  void SetUpdateApplier(UpdateApplier f);
  void SetWindowRaiser(WindowRaiser f);
  void SetWindowVisibility(WindowVisibility f);
  void SetNotifier(Notifier f);
  void SetBrowserOpener(URLOpener f);
  void SetLinkOpener(URLOpener f);
  void SetStickyHost(std::shared_ptr<StickyHost> host);
  void SetAccountChanged(AccountChanged f);

  // Keeps a place for the window to open at until the front-end takes it.
  void OpenTarget(const std::optional<NotifyTarget>& target);

  // The whole route table as one handler, for requests addressed to this
  // server by a loopback name (see loopbackHost).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The appliance's shared folders, for the on-demand files provider.
  std::shared_ptr<phone::DriveRemote> Drive() const;
  // What the signed-in account may use, as the appliance says now.
  phone::Features Features(const Context& ctx);
  // Brings the appliance client up to date with the configuration on disk.
  config::Config SyncPhone();

 private:
  Server() = default;
  friend struct ServerTestAccess;
  friend struct DesktopTestAccess;

  std::unique_ptr<Api> api_;
  http::Mux mux_;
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
