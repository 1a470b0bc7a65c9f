// What the route areas of the local API share, and the function each area
// registers its routes with. A new area is a new file with its Register
// function and one line in RegisterRoutes (routes.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/debloat/debloat.h"
#include "internal/http/http.h"
#include "internal/phone/chat.h"
#include "internal/phone/drive.h"
#include "internal/phone/features.h"
#include "internal/phone/files.h"
#include "internal/phone/session.h"
#include "internal/server/server.h"

namespace quelt::server {

// The state of one local API: the service, the appliance client, what the
// desktop shell hands in, and the settings lock.
struct Api {
  explicit Api(std::shared_ptr<Backend> backend, std::string token, std::string version);

  std::shared_ptr<Backend> backend;
  const std::string token;
  const std::string version;

  // The appliance client: one session, the features over it.
  std::shared_ptr<phone::Session> session = std::make_shared<phone::Session>();
  phone::Profile profile{session};
  phone::Proxy proxy{session};
  phone::Chat chat{session};
  phone::Files files{session};
  std::shared_ptr<phone::Drive> drive = std::make_shared<phone::Drive>(session);

  // Set by the owner before serving.
  std::string domainCorvel;
  UpdateApplier applyUpdate;
  WindowRaiser raiseWindow;
  WindowVisibility windowVisible;
  Notifier notify;
  URLOpener openBrowser;
  URLOpener openURL;
  std::shared_ptr<StickyHost> stickies;
  AccountChanged accountChanged;
  // The clean-up script's module; tests give a fake one.
  debloat::Runner debloat = debloat::System();
  std::atomic<bool> debloatRunning{false};

  // Serialises changes to the settings file and the stored password.
  std::mutex configMu;

  // Brings the appliance client up to date with the configuration on disk.
  config::Config SyncPhone();
  // The same at most every 30 s (the chat relay's long polls).
  void SyncPhoneForChat();
  Json ConfigSnapshot(const config::Config& c);
  bool FromDomain(const config::Config& c) const;
  bool WaitingForPassword(const config::Config& c);
  // The account's features with the appliance client brought up to date
  // first; not known (with the reason) while nothing is set up.
  phone::Features AccountFeatures(const Context& ctx);
  Result<std::string> KeptPassword(const std::string& username);
  using AuthorityOf = std::function<std::string(const config::Config&)>;
  using FieldOf = std::function<std::string&(config::Config&)>;
  phone::PinFunc TrustRecorder(AuthorityOf authorityOf, FieldOf field, std::string label);

  // A place for the window to open at, kept until the front-end takes it.
  void OpenTarget(const std::optional<NotifyTarget>& target);
  std::optional<NotifyTarget> TakeOpenTarget();
  // Tells the owner that the settings were saved or someone signed in.
  void AccountTouched() const {
    if (accountChanged) accountChanged();
  }

  // The language of the single sign-on result page.
  std::atomic<std::shared_ptr<const std::string>> ssoLocale{std::make_shared<const std::string>()};

 private:
  std::mutex openMu_;
  std::optional<NotifyTarget> openTarget_;
  std::mutex chatSyncMu_;
  std::chrono::steady_clock::time_point chatSyncedAt_{};
};

// The token checks a route is wrapped in; the handlers they make hold the
// API, not the guards.
class Guards {
 public:
  explicit Guards(const Api& api) : api_(api) {}
  // "Authorization: Bearer <token>"; a JSON 401 otherwise.
  http::Handler Bearer(http::Handler h) const;
  // "?token=<token>" (the WebSocket); a plain 401 otherwise.
  http::Handler Query(http::Handler h) const;
  // Either of the two (downloads the browser fetches itself).
  http::Handler Either(http::Handler h) const;

 private:
  const Api& api_;
};

// A handler of an area, bound to its API.
using ApiHandler = void (*)(Api& api, http::ResponseWriter& w, http::Request& r);
inline http::Handler Bind(Api& api, ApiHandler h) {
  return [&api, h](http::ResponseWriter& w, http::Request& r) { h(api, w, r); };
}

using StickyHandler = std::function<void(http::ResponseWriter&, http::Request&, StickyHost&)>;
// A sticky-note route: its method, and a note host that is ready.
http::Handler StickyRoute(Api& api, const char* method, StickyHandler h);

// Every area's routes and the front-end.
void RegisterRoutes(http::Mux& mux, const Guards& guards, Api& api);

void RegisterStatusRoutes(http::Mux& mux, const Guards& guards, Api& api);   // status.cpp
void RegisterConfigRoutes(http::Mux& mux, const Guards& guards, Api& api);   // config_endpoints.cpp
void RegisterSignInRoutes(http::Mux& mux, const Guards& guards, Api& api);   // phone_endpoints.cpp
void RegisterRelayRoutes(http::Mux& mux, const Guards& guards, Api& api);    // relay_endpoints.cpp
void RegisterDesktopRoutes(http::Mux& mux, const Guards& guards, Api& api);  // desktop.cpp
void RegisterStickyRoutes(http::Mux& mux, const Guards& guards, Api& api);   // sticky_routes.cpp
// The built-in front-end, served without a token.
void RegisterFrontEnd(http::Mux& mux);                                        // routes.cpp

}  // namespace quelt::server
