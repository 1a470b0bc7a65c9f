// The route table of the local API.
#include "internal/server/assets.h"
#include "internal/server/server.h"
#include "internal/server/static_files.h"
#include "internal/base/log.h"
#include <cstdlib>

namespace quelt::server {

void Server::registerRoutes() {
  auto bind = [this](void (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  mux_.Handle("/api/status", auth(bind(&Server::handleStatus)));
  mux_.Handle("/api/connect", auth(bind(&Server::handleConnect)));
  mux_.Handle("/api/disconnect", auth(bind(&Server::handleDisconnect)));
  mux_.Handle("/api/config", auth(bind(&Server::handleConfig)));
  mux_.Handle("/api/phone/config", auth(bind(&Server::handlePhoneConfig)));
  mux_.Handle("/api/phone/call", auth(bind(&Server::handlePhoneCall)));
  mux_.Handle("/api/features", auth(bind(&Server::handleFeatures)));
  mux_.Handle("/api/sso", auth(bind(&Server::handleSSO)));
  mux_.Handle("/api/sso/start", auth(bind(&Server::handleSSOStart)));
  mux_.Handle("/api/password", auth(bind(&Server::handlePassword)));
  mux_.Handle("/sso/callback", bind(&Server::handleSSOCallback));
  mux_.Handle("/api/autostart", auth(bind(&Server::handleAutostart)));
  mux_.Handle("/api/debloat", auth(bind(&Server::handleDebloat)));
  mux_.Handle("/api/window/show", auth(bind(&Server::handleShowWindow)));
  mux_.Handle("/api/notify", auth(bind(&Server::handleNotify)));
  mux_.Handle("/api/notifications", auth(bind(&Server::handleNotifications)));
  mux_.Handle("/api/open-url", auth(bind(&Server::handleOpenURL)));
  auto sticky = [this](const char* method, void (Server::*h)(http::ResponseWriter&, http::Request&, StickyHost&)) {
    return auth(stickyRoute(method, [this, h](http::ResponseWriter& w, http::Request& r, StickyHost& host) {
      (this->*h)(w, r, host);
    }));
  };
  mux_.Handle("/api/sticky/list", sticky("GET", &Server::handleStickyList));
  mux_.Handle("/api/sticky/open", sticky("POST", &Server::handleStickyOpen));
  mux_.Handle("/api/sticky/close", sticky("POST", &Server::handleStickyClose));
  mux_.Handle("/api/sticky/paint", sticky("POST", &Server::handleStickyPaint));
  mux_.Handle("/api/sticky/flushed", sticky("POST", &Server::handleStickyFlushed));
  mux_.Handle("/api/sticky/drag", sticky("POST", &Server::handleStickyDrag));
  mux_.Handle("/api/update", auth(bind(&Server::handleUpdate)));
  mux_.Handle("/api/update/check", auth(bind(&Server::handleUpdateCheck)));
  mux_.Handle("/api/update/apply", auth(bind(&Server::handleUpdateApply)));
  registerRelayRoutes();

  // The front-end, served without a token; unknown API paths end here too and
  // get the file server's plain 404.
  static const StaticFiles* files = new StaticFiles(assets::All());
  if (!files->Has("index.html")) {
    LogToStderr("server: the built-in front-end has no index.html");
    std::abort();
  }
  mux_.Handle("/", [](http::ResponseWriter& w, http::Request& r) { files->Serve(w, r); });
}

}  // namespace quelt::server
