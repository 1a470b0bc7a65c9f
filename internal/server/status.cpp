// Status, VPN and update endpoints that need only the service.
#include "internal/server/api.h"

namespace quelt::server {

namespace {
// Shared by the check and apply routes, so both refuse with the same text.
const char* const kUpdatesDisabled = "updatesDisabled: updating is turned off on this computer by its administrator";

// On a mismatch the 405 reply is already written when this returns false, so the caller must
// return without writing more.
bool methodIs(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (r.method == method) return true;
  writeErr(w, 405, std::string(method) + " required");
  return false;
}
}  // namespace

namespace {

// Answers 200 even with no backend or a failed snapshot, which then reads as disconnected. The
// method is not checked.
void handleStatus(Api& api, http::ResponseWriter& w, http::Request&) {
  vpn::Snapshot snap;
  if (api.backend) {
    auto [s, err] = api.backend->Snapshot();
    if (!err) snap = std::move(s);
  }
  if (snap.state.empty()) snap.state = vpn::kDisconnected;
  Json j = vpn::ToJson(snap);
  j["windowVisible"] = api.windowVisible ? api.windowVisible() : true;
  // Taking the target also clears it, so one status reply delivers it and the next has no "open"
  // field.
  if (auto target = api.TakeOpenTarget()) j["open"] = ToJson(*target);
  writeJSON(w, 200, j);
}

void handleDisconnect(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  if (!api.backend) {
    writeErr(w, 409, "the VPN service is not available");
    return;
  }
  if (auto err = api.backend->Disconnect()) {
    writeErr(w, 409, err.message());
    return;
  }
  // The change went through; a state that cannot be read now shows as empty.
  auto [snap, serr] = api.backend->Snapshot();
  (void)serr;
  writeJSON(w, 200, vpn::ToJson(snap));
}

void handleUpdate(Api& api, http::ResponseWriter& w, http::Request&) {
  if (!api.backend) {
    writeErr(w, 503, "the VPN service is not available");
    return;
  }
  auto [state, err] = api.backend->UpdateState();
  if (err) {
    writeErr(w, 503, err.message());
    return;
  }
  writeJSON(w, 200, update::ToJson(state));
}

void handleUpdateCheck(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  if (!api.backend) {
    writeErr(w, 503, "the VPN service is not available");
    return;
  }
  auto [state, err] = api.backend->UpdateState();
  // Only a state that was read and says disabled stops the check. If the state cannot be read,
  // CheckUpdate still runs and its own error decides the reply.
  if (!err && state.disabled) {
    writeErr(w, 409, kUpdatesDisabled);
    return;
  }
  if (auto cerr = api.backend->CheckUpdate()) {
    writeErr(w, 503, cerr.message());
    return;
  }
  writeJSON(w, 202, Json{{"started", true}});
}

// Refusals come in a fixed order: method, no installer, updates disabled, tunnel in use. The
// installer is called only after all of them pass.
void handleUpdateApply(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!methodIs(w, r, "POST")) return;
  if (!api.applyUpdate) {
    writeErr(w, 409, "this build cannot install updates");
    return;
  }
  if (api.backend) {
    auto [state, err] = api.backend->UpdateState();
    if (!err && state.disabled) {
      writeErr(w, 409, kUpdatesDisabled);
      return;
    }
    auto [snap, serr] = api.backend->Snapshot();
    // The inUse flag counts even when the state is disconnected, as it can mark another user's
    // tunnel. A snapshot that fails does not block the install, so an update can still be applied
    // while the service is down.
    if (!serr && (snap.state == vpn::kConnected || snap.state == vpn::kConnecting || snap.inUse)) {
      writeErr(w, 409, "tunnelUp: disconnect the VPN first: installing restarts the client");
      return;
    }
  }
  if (auto err = api.applyUpdate()) {
    writeErr(w, 409, err.message());
    return;
  }
  writeJSON(w, 202, Json{{"applying", true}});
}

}  // namespace

// The handlers check no credentials themselves, so a new route here needs the Bearer wrapper too.
void RegisterStatusRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  mux.Handle("/api/status", guards.Bearer(Bind(api, handleStatus)));
  mux.Handle("/api/disconnect", guards.Bearer(Bind(api, handleDisconnect)));
  mux.Handle("/api/update", guards.Bearer(Bind(api, handleUpdate)));
  mux.Handle("/api/update/check", guards.Bearer(Bind(api, handleUpdateCheck)));
  mux.Handle("/api/update/apply", guards.Bearer(Bind(api, handleUpdateApply)));
}

}  // namespace quelt::server
