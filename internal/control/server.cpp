/*
 * Serves the VPN manager and the updater as JSON routes on the control socket. Listen prepares the
 * folder and socket and builds the routes, Serve then blocks, and Close ends it and removes the
 * socket file. Handlers identify a caller by the peer's user id and compare it with owner_, which
 * a successful connect sets. While a tunnel is up, other users are refused connect and disconnect,
 * and their status is masked.
 */
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/control/control.h"
#include "internal/control/socket.h"

namespace quelt::control {

namespace {

// The largest /connect body accepted, 65536 bytes; a longer one is answered like malformed JSON.
constexpr size_t kMaxOptions = 64 * 1024;
const char kInUse[] = "vpnInUse: the VPN is in use by another user of this computer";

// Connecting counts as up, so nobody can take over a tunnel, or install an update, while it is
// still being built.
bool tunnelUp(const vpn::State& s) { return s == vpn::kConnecting || s == vpn::kConnected; }

void reply(http::ResponseWriter& w, int status, const Json& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(JsonDump(body));
  w.Write("\n");
}

void replyErr(http::ResponseWriter& w, int status, const std::string& text) {
  Json j;
  j["error"] = text;
  reply(w, status, j);
}

// On false the 405 has already been sent, so the handler must return without writing more.
bool requirePost(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return true;
  w.Header().Set("Allow", "POST");
  replyErr(w, 405, "POST required");
  return false;
}

// The caller's identity: the user id of the peer process, in decimal.
Result<std::string> callerOf(const http::Request& r) {
  if (!r.peer) return Error::New("not a pipe connection");
  if (r.peer->uid < 0) return Error::New("reading the caller's user: no credentials on the connection");
  return std::to_string(r.peer->uid);
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string SocketPath() {
  const char* env = std::getenv("QUELT_CONTROL_SOCKET");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : kDefaultSocket;
}

Result<std::unique_ptr<Server>> Server::Listen(std::shared_ptr<vpn::Manager> mgr, std::shared_ptr<update::Updater> upd) {
  std::unique_ptr<Server> s(new Server());
  s->mgr_ = std::move(mgr);
  s->upd_ = std::move(upd);
  s->path_ = SocketPath();
  // The folder is checked before anything is bound in it, since whoever can write there could
  // replace the socket.
  if (auto err = detail::PrepareSocketFolder(dirOf(s->path_))) return Wrapf(err, "control socket: %w");
  if (auto err = detail::ClearStaleSocket(s->path_)) return Wrapf(err, "control socket: %w");
  auto [ln, err] = http::Listener::ListenUnix(s->path_);
  if (err) return Wrapf(err, "control socket: %w");
  // Every local user may talk to the service; the handlers decide what each may do.
  auto [id, perr] = detail::OpenSocketToAll(s->path_);
  if (perr) {
    // inode_ is not recorded yet, so Close would leave the file behind; it is removed here
    // instead.
    ln->Close();
    (void)RemoveFile(s->path_);
    return Wrapf(perr, "control socket: %w");
  }
  s->inode_ = id;
  s->ln_ = ln;
  auto mux = std::make_shared<http::Mux>();
  s->routes(*mux);
  // The handler shares ownership of the mux and so keeps it alive. The routes hold a plain pointer
  // to this Server, which stays put because it lives behind a unique_ptr.
  s->srv_ = std::make_unique<http::Server>([mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); });
  return s;
}

Server::~Server() { Close(); }

Error Server::Serve() { return srv_->Serve(ln_); }

// The destructor calls this too, so call_once makes the second call do nothing. The null checks
// cover a Listen that failed halfway; inode_ is then 0 and no file is removed.
void Server::Close() {
  std::call_once(closed_, [this] {
    if (srv_) srv_->Shutdown();
    if (ln_) ln_->Close();
    detail::RemoveOwnSocket(path_, inode_);
  });
}

// Takes mu_ itself, so calling it with mu_ held would deadlock. With no owner yet, everyone gets
// the full snapshot. If "42101" owns a running tunnel, "42102" sees disconnected with inUse true.
// The owner is kept after a disconnect, so others still get the masked view then, with inUse
// false.
vpn::Snapshot Server::viewFor(const std::string& caller, const vpn::Snapshot& s) {
  std::string owner;
  {
    std::lock_guard lock(mu_);
    owner = owner_;
  }
  if (owner.empty() || (!caller.empty() && owner == caller)) return s;
  vpn::Snapshot masked;
  masked.state = vpn::kDisconnected;
  masked.inUse = tunnelUp(s.state);
  return masked;
}

void Server::routes(http::Mux& mux) {
  mux.Handle("/", [](http::ResponseWriter& w, http::Request&) { replyErr(w, 404, "404 page not found"); });

  mux.Handle("/status", [this](http::ResponseWriter& w, http::Request& r) {
    auto [caller, err] = callerOf(r);
    (void)err;  // an unknown caller sees the masked view whenever there is an owner
    reply(w, 200, vpn::ToJson(viewFor(caller, mgr_->Snapshot())));
  });

  mux.Handle("/connect", [this](http::ResponseWriter& w, http::Request& r) {
    if (!requirePost(w, r)) return;
    auto [body, rerr] = r.ReadAll(kMaxOptions);
    vpn::Options opts;
    if (rerr) return replyErr(w, 400, "invalid request body");
    auto [j, perr] = JsonParse(body);
    if (perr || vpn::FromJson(j, opts)) return replyErr(w, 400, "invalid request body");
    auto [caller, cerr] = callerOf(r);
    if (cerr) return replyErr(w, 403, "the VPN service could not tell who is asking: " + cerr.message());
    // Held from the owner check until owner_ is set, so two users connecting at once cannot both
    // pass the check.
    std::lock_guard lock(mu_);
    // An owner whose tunnel has ended blocks nobody.
    if (!owner_.empty() && owner_ != caller && tunnelUp(mgr_->Snapshot().state)) return replyErr(w, 409, kInUse);
    if (auto err = mgr_->Connect(opts)) return replyErr(w, 400, err.message());
    // Set only after success, so a failed attempt leaves the previous owner in place.
    owner_ = caller;
    reply(w, 202, vpn::ToJson(mgr_->Snapshot()));
  });

  mux.Handle("/disconnect", [this](http::ResponseWriter& w, http::Request& r) {
    if (!requirePost(w, r)) return;
    auto [caller, cerr] = callerOf(r);
    if (cerr) return replyErr(w, 403, "the VPN service could not tell who is asking: " + cerr.message());
    {
      // The block ends before the reply because viewFor locks mu_ again.
      std::lock_guard lock(mu_);
      if (!owner_.empty() && owner_ != caller && tunnelUp(mgr_->Snapshot().state)) return replyErr(w, 409, kInUse);
      if (auto err = mgr_->Disconnect()) return replyErr(w, 409, err.message());
    }
    reply(w, 200, vpn::ToJson(viewFor(caller, mgr_->Snapshot())));
  });

  mux.Handle("/health", [this](http::ResponseWriter& w, http::Request&) {
    Json j;
    j["openconnect"] = !mgr_->Openconnect().err;
    reply(w, 200, j);
  });

  mux.Handle("/update", [this](http::ResponseWriter& w, http::Request&) {
    // Without an updater the answer is a default State, not an error.
    reply(w, 200, update::ToJson(upd_ ? upd_->GetState() : update::State{}));
  });

  mux.Handle("/update/check", [this](http::ResponseWriter& w, http::Request& r) {
    if (!requirePost(w, r)) return;
    if (!upd_) return replyErr(w, 409, "this build has no updater");
    upd_->CheckAsync();
    reply(w, 202, update::ToJson(upd_->GetState()));
  });

  // Installing restarts the client and would cut a tunnel that is up.
  auto refusal = [this]() -> std::string {
    // This test also protects the handlers below, which use upd_ without checking it again; they
    // must call refusal first.
    if (!upd_) return "no update is staged";
    if (tunnelUp(mgr_->Snapshot().state)) return "the tunnel is up; the update will be installed at a later start";
    return "";
  };

  mux.Handle("/update/apply", [this, refusal](http::ResponseWriter& w, http::Request& r) {
    if (!requirePost(w, r)) return;
    if (auto why = refusal(); !why.empty()) return replyErr(w, 409, why);
    if (auto err = upd_->Apply()) return replyErr(w, 409, err.message());
    reply(w, 202, update::ToJson(upd_->GetState()));
  });

  mux.Handle("/update/preflight", [this, refusal](http::ResponseWriter& w, http::Request& r) {
    if (!requirePost(w, r)) return;
    if (auto why = refusal(); !why.empty()) return replyErr(w, 409, why);
    // Asks whether the update could be applied, without starting it.
    if (auto err = upd_->CanApply()) return replyErr(w, 409, err.message());
    reply(w, 200, update::ToJson(upd_->GetState()));
  });
}

}  // namespace quelt::control
