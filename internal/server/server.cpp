/*
 * Builds the local API server and decides which requests get in. New makes a random token, wraps
 * it with the backend in an Api and registers the routes; Serve then answers on a listener until
 * Shutdown. A request passes the Host check in ServeHTTP, then the mux, then the route's guard if
 * it has one, which compares the presented token with the Api's, and then reaches the handler. The
 * setters write straight into the Api without a lock, so they belong before Serve.
 */
#include "internal/server/server.h"

#include "internal/server/api.h"

#include "internal/base/encoding.h"
#include "internal/secret/secret.h"

namespace quelt::server {

Json ToJson(const NotifyTarget& t) {
  Json j;
  j["view"] = t.view;
  JsonSetOmitEmpty(j, "id", t.id);
  JsonSetOmitEmpty(j, "at", t.at);
  return j;
}

void writeJSON(http::ResponseWriter& w, int status, const Json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // The newline is part of the body, and the tests compare error answers with it included.
  w.Write(JsonDump(value) + "\n");
}

void writeErr(http::ResponseWriter& w, int status, const std::string& message) {
  Json j;
  j["error"] = message;
  writeJSON(w, status, j);
}

// 32 random bytes become 64 hex digits, which can stand in a query without escaping; the download
// and WebSocket routes rely on that.
Result<std::string> newToken() {
  auto [bytes, err] = RandomBytes(32);
  if (err) return Error::New("could not generate auth token");
  return HexEncode(bytes);
}

Api::Api(std::shared_ptr<Backend> b, std::string t, std::string v)
    : backend(std::move(b)), token(std::move(t)), version(std::move(v)) {
  // Both recorders share one implementation and differ in the two functions they get: one reads
  // the address, the other gives access to the stored certificate. The explicit std::string&
  // matters, since without it the lambda would return a copy and the config would not change.
  session->SetPinCallbacks(
      TrustRecorder([](const config::Config& c) { return c.CorvelAuthority(); },
                    [](config::Config& c) -> std::string& { return c.CorvelCert; }, "Corvel"),
      TrustRecorder([](const config::Config& c) { return c.PBXAuthority(); },
                    [](config::Config& c) -> std::string& { return c.PbxCert; }, "PBX"));
  session->SetTokenStore(phone::TokenStore{
      [](const std::string& account) { return secret::GetToken(account); },
      [](const std::string& account, const std::string& value) { return secret::SetToken(account, value); },
      [](const std::string& account) { return secret::DeleteToken(account); },
  });
}

// An empty target leaves a waiting one in place; a new one replaces it, so only the latest is
// kept.
void Api::OpenTarget(const std::optional<NotifyTarget>& target) {
  if (!target) return;
  std::lock_guard lock(openMu_);
  openTarget_ = target;
}

std::optional<NotifyTarget> Api::TakeOpenTarget() {
  std::lock_guard lock(openMu_);
  auto t = std::move(openTarget_);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would return an emptied target instead of none.
  openTarget_.reset();
  return t;
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<Backend> backend, std::string version) {
  auto [token, err] = newToken();
  if (err) return err;
  std::unique_ptr<Server> s(new Server());
  s->api_ = std::make_unique<Api>(std::move(backend), std::move(token), std::move(version));
  // The handlers keep a reference to the Api, so it must exist before the routes do; it lives on
  // the heap, and its address stays the same when the Server's pointer is handed on.
  RegisterRoutes(s->mux_, Guards(*s->api_), *s->api_);
  return s;
}

Server::~Server() { Shutdown(); }

// Falls back to a port chosen by the system when the usual one cannot be had, so callers must take
// the address from the listener.
Result<std::shared_ptr<http::Listener>> Server::Listen() {
  auto first = http::Listener::Listen("127.0.0.1", kDefaultPort);
  if (!first.err) return first;
  return http::Listener::Listen("127.0.0.1", 0);
}

Error Server::Serve(std::shared_ptr<http::Listener> listener) {
  http::Server* srv;
  {
    std::lock_guard lock(httpMu_);
    if (!http_) http_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); });
    srv = http_.get();
  }
  // Called outside the lock: Serve blocks until Shutdown, and Shutdown needs the same mutex.
  return srv->Serve(std::move(listener));
}

void Server::Shutdown() {
  std::lock_guard lock(httpMu_);
  if (http_) http_->Shutdown();
}

const std::string& Server::Token() const { return api_->token; }
void Server::SetDomainCorvel(std::string address) { api_->domainCorvel = std::move(address); }
void Server::SetUpdateApplier(UpdateApplier f) { api_->applyUpdate = std::move(f); }
void Server::SetWindowRaiser(WindowRaiser f) { api_->raiseWindow = std::move(f); }
void Server::SetWindowVisibility(WindowVisibility f) { api_->windowVisible = std::move(f); }
void Server::SetNotifier(Notifier f) { api_->notify = std::move(f); }
void Server::SetBrowserOpener(URLOpener f) { api_->openBrowser = std::move(f); }
void Server::SetLinkOpener(URLOpener f) { api_->openURL = std::move(f); }
void Server::SetStickyHost(std::shared_ptr<StickyHost> host) { api_->stickies = std::move(host); }
void Server::OpenTarget(const std::optional<NotifyTarget>& target) { api_->OpenTarget(target); }
void Server::SetAccountChanged(AccountChanged f) { api_->accountChanged = std::move(f); }
std::shared_ptr<phone::DriveRemote> Server::Drive() const { return api_->drive; }
phone::Features Server::Features(const Context& ctx) { return api_->AccountFeatures(ctx); }
config::Config Server::SyncPhone() { return api_->SyncPhone(); }

// Returns the request's Host in a fixed spelling if it names the loopback interface and the very
// port the connection came in on. On port 8080, "LOCALHOST:8080" gives "localhost:8080", while
// "localhost" without a port or "example.org:8080" gives nothing.
std::optional<std::string> loopbackHost(const http::Request& r) {
  auto colon = r.localAddr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view port = std::string_view(r.localAddr).substr(colon + 1);
  std::string_view host = r.host;
  auto hostColon = host.rfind(':');
  if (port.empty() || hostColon == std::string_view::npos || host.substr(hostColon + 1) != port) return std::nullopt;
  std::string_view name = host.substr(0, hostColon);
  if (name == "127.0.0.1") return "127.0.0.1:" + std::string(port);
  if (EqualFoldASCII(name, "localhost")) return "localhost:" + std::string(port);
  return std::nullopt;
}

bool fromOwnPage(const http::Request& r) {
  auto origins = r.header.Values("Origin");
  // Browsers send Origin with every WebSocket handshake, so its absence means a client that is not
  // a web page; that client still needs the token.
  if (origins.empty()) return true;
  auto host = loopbackHost(r);
  return host && origins.size() == 1 && EqualFoldASCII(origins[0], "http://" + *host);
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!loopbackHost(r)) {
    http::PlainError(w, "unknown host", 403);
    return;
  }
  mux_.ServeHTTP(w, r);
}

namespace {
// Takes the same time wherever the first difference lies, so response times do not reveal how much
// of a guess was right.
bool matches(const Api& api, std::string_view presented) { return ConstantTimeEqual(presented, api.token); }

std::string bearer(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.compare(0, prefix.size(), prefix) == 0) h.erase(0, prefix.size());
  return h;
}
}  // namespace

http::Handler Guards::Bearer(http::Handler h) const {
  // Captures the Api's address and not this, because the Guards object that New passes in is a
  // temporary and is gone before the first request.
  return [api = &api_, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!matches(*api, bearer(r))) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    h(w, r);
  };
}

http::Handler Guards::Query(http::Handler h) const {
  return [api = &api_, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!matches(*api, r.Query("token"))) {
      http::PlainError(w, "unauthorized", 401);
      return;
    }
    h(w, r);
  };
}

http::Handler Guards::Either(http::Handler h) const {
  return [api = &api_, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    // For downloads, which a browser opens as a plain link and so without the header; the query is
    // looked at only when the header does not match.
    if (!matches(*api, bearer(r)) && !matches(*api, r.Query("token"))) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    h(w, r);
  };
}

}  // namespace quelt::server
