// The route table of the local API: one line per area, and the built-in
// front-end.
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/server/api.h"
#include "internal/server/assets.h"
#include "internal/server/static_files.h"

namespace quelt::server {

void RegisterRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  RegisterStatusRoutes(mux, guards, api);
  RegisterConfigRoutes(mux, guards, api);
  RegisterSignInRoutes(mux, guards, api);
  RegisterRelayRoutes(mux, guards, api);
  RegisterDesktopRoutes(mux, guards, api);
  RegisterStickyRoutes(mux, guards, api);
  RegisterFrontEnd(mux);
}

void RegisterFrontEnd(http::Mux& mux) {
  // Served without a token; unknown API paths end here too and get the file
  // server's plain 404.
  static const StaticFiles* files = new StaticFiles(assets::All());
  if (!files->Has("index.html")) {
    LogToStderr("server: the built-in front-end has no index.html");
    std::abort();
  }
  mux.Handle("/", [](http::ResponseWriter& w, http::Request& r) { files->Serve(w, r); });
}

}  // namespace quelt::server
