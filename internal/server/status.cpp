// Status, VPN and update endpoints that need only the service.
#include "internal/server/server.h"

namespace quelt::server {

namespace {
const char* const kUpdatesDisabled = "updatesDisabled: updating is turned off on this computer by its administrator";

bool methodIs(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (r.method == method) return true;
  writeErr(w, 405, std::string(method) + " required");
  return false;
}
}  // namespace

void Server::handleStatus(http::ResponseWriter& w, http::Request&) {
  vpn::Snapshot snap;
  if (backend_) {
    auto [s, err] = backend_->Snapshot();
    if (!err) snap = std::move(s);
  }
  if (snap.state.empty()) snap.state = vpn::kDisconnected;
  Json j = vpn::ToJson(snap);
  j["windowVisible"] = windowVisible_ ? windowVisible_() : true;
  if (auto target = takeOpenTarget()) j["open"] = ToJson(*target);
  writeJSON(w, 200, j);
}

void Server::handleDisconnect(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  if (!backend_) {
    writeErr(w, 409, "the VPN service is not available");
    return;
  }
  if (auto err = backend_->Disconnect()) {
    writeErr(w, 409, err.message());
    return;
  }
  // The change went through; a state that cannot be read now shows as empty.
  auto [snap, serr] = backend_->Snapshot();
  (void)serr;
  writeJSON(w, 200, vpn::ToJson(snap));
}

void Server::handleUpdate(http::ResponseWriter& w, http::Request&) {
  if (!backend_) {
    writeErr(w, 503, "the VPN service is not available");
    return;
  }
  auto [state, err] = backend_->UpdateState();
  if (err) {
    writeErr(w, 503, err.message());
    return;
  }
  writeJSON(w, 200, update::ToJson(state));
}

void Server::handleUpdateCheck(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  if (!backend_) {
    writeErr(w, 503, "the VPN service is not available");
    return;
  }
  auto [state, err] = backend_->UpdateState();
  if (!err && state.disabled) {
    writeErr(w, 409, kUpdatesDisabled);
    return;
  }
  if (auto cerr = backend_->CheckUpdate()) {
    writeErr(w, 503, cerr.message());
    return;
  }
  writeJSON(w, 202, Json{{"started", true}});
}

void Server::handleUpdateApply(http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  if (!applyUpdate_) {
    writeErr(w, 409, "this build cannot install updates");
    return;
  }
  if (backend_) {
    auto [state, err] = backend_->UpdateState();
    if (!err && state.disabled) {
      writeErr(w, 409, kUpdatesDisabled);
      return;
    }
    auto [snap, serr] = backend_->Snapshot();
    if (!serr && (snap.state == vpn::kConnected || snap.state == vpn::kConnecting || snap.inUse)) {
      writeErr(w, 409, "tunnelUp: disconnect the VPN first: installing restarts the client");
      return;
    }
  }
  if (auto err = applyUpdate_()) {
    writeErr(w, 409, err.message());
    return;
  }
  writeJSON(w, 202, Json{{"applying", true}});
}

}  // namespace quelt::server
