#include "internal/server/server.h"

#include "internal/base/encoding.h"
#include "internal/secret/secret.h"
#include "internal/server/assets.h"
#include "internal/server/static_files.h"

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
  w.Write(JsonDump(value) + "\n");
}

void writeErr(http::ResponseWriter& w, int status, const std::string& message) {
  Json j;
  j["error"] = message;
  writeJSON(w, status, j);
}

Result<std::string> newToken() {
  auto [bytes, err] = RandomBytes(32);
  if (err) return Error::New("could not generate auth token");
  return HexEncode(bytes);
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<Backend> backend, std::string version) {
  auto [token, err] = newToken();
  if (err) return err;
  std::unique_ptr<Server> s(new Server());
  s->backend_ = std::move(backend);
  s->token_ = std::move(token);
  s->version_ = std::move(version);
  s->ssoLocale_.store(std::make_shared<const std::string>());
  s->phone_ = std::make_shared<phone::Client>();
  Server* self = s.get();
  s->phone_->SetPinCallbacks(
      self->trustRecorder([](const config::Config& c) { return c.CorvelAuthority(); },
                          [](config::Config& c) -> std::string& { return c.CorvelCert; }, "Corvel"),
      self->trustRecorder([](const config::Config& c) { return c.PBXAuthority(); },
                          [](config::Config& c) -> std::string& { return c.PbxCert; }, "PBX"));
  s->phone_->SetTokenStore(phone::TokenStore{
      [](const std::string& account) { return secret::GetToken(account); },
      [](const std::string& account, const std::string& value) { return secret::SetToken(account, value); },
      [](const std::string& account) { return secret::DeleteToken(account); },
  });
  s->registerRoutes();
  return s;
}

Server::~Server() { Shutdown(); }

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
  return srv->Serve(std::move(listener));
}

void Server::Shutdown() {
  std::lock_guard lock(httpMu_);
  if (http_) http_->Shutdown();
}

void Server::OpenTarget(const std::optional<NotifyTarget>& target) {
  if (!target) return;
  std::lock_guard lock(openMu_);
  openTarget_ = target;
}

std::optional<NotifyTarget> Server::takeOpenTarget() {
  std::lock_guard lock(openMu_);
  auto t = std::move(openTarget_);
  openTarget_.reset();
  return t;
}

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

bool Server::tokenMatches(std::string_view presented) const { return ConstantTimeEqual(presented, token_); }

namespace {
std::string bearer(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.compare(0, prefix.size(), prefix) == 0) h.erase(0, prefix.size());
  return h;
}
}  // namespace

http::Handler Server::auth(http::Handler h) const {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!tokenMatches(bearer(r))) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    h(w, r);
  };
}

http::Handler Server::authQuery(http::Handler h) const {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!tokenMatches(r.Query("token"))) {
      http::PlainError(w, "unauthorized", 401);
      return;
    }
    h(w, r);
  };
}

http::Handler Server::authEither(http::Handler h) const {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!tokenMatches(bearer(r)) && !tokenMatches(r.Query("token"))) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    h(w, r);
  };
}

http::Handler Server::stickyRoute(const char* method, StickyHandler h) const {
  return [this, method = std::string(method), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != method) {
      writeErr(w, 405, method + " required");
      return;
    }
    auto host = stickies_;
    if (!host || !host->Ready()) {
      writeErr(w, 409, "stickyUnsupported");
      return;
    }
    h(w, r, *host);
  };
}

}  // namespace quelt::server
