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
  mux_.Handle("/api/disconnect", auth(bind(&Server::handleDisconnect)));
  mux_.Handle("/api/update", auth(bind(&Server::handleUpdate)));
  mux_.Handle("/api/update/check", auth(bind(&Server::handleUpdateCheck)));
  mux_.Handle("/api/update/apply", auth(bind(&Server::handleUpdateApply)));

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
