// Features, softphone account, in-call flag and single sign-on endpoints.
#include "internal/server/server.h"
#include "internal/server/sso_page.h"

namespace quelt::server {

namespace {

Json featuresWithout(const char* reason) {
  phone::Features f;
  f.VPN = true;
  f.Phone = true;
  f.Reason = reason;
  return f.ToJson();
}

Json phoneReply(const char* reason) {
  Json j;
  j["configured"] = false;
  j["extension"] = "";
  j["password"] = "";
  j["displayName"] = "";
  j["domain"] = "";
  j["wsUrl"] = "";
  j["iceServers"] = Json::array();
  j["reason"] = reason;
  return j;
}

}  // namespace

void Server::handleFeatures(http::ResponseWriter& w, http::Request& r) {
  config::Config c = syncPhone();
  if (c.CorvelAuthority().empty()) {
    writeJSON(w, 200, featuresWithout("notConfigured"));
    return;
  }
  if (c.Username.empty() || waitingForPassword(c)) {
    writeJSON(w, 200, featuresWithout("noCredentials"));
    return;
  }
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(8));
  phone::Features f = phone_->Features(ctx);
  cancel();
  writeJSON(w, 200, f.ToJson());
}

void Server::handlePhoneConfig(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET required");
    return;
  }
  // The relay's address is rebuilt from the checked host, never echoed from
  // what the request sent.
  auto host = loopbackHost(r);
  if (!host) {
    writeErr(w, 403, "unknown host");
    return;
  }
  config::Config c = syncPhone();
  if (c.CorvelAuthority().empty()) {
    writeJSON(w, 200, phoneReply("notConfigured"));
    return;
  }
  if (c.Username.empty() || waitingForPassword(c)) {
    writeJSON(w, 200, phoneReply("noCredentials"));
    return;
  }
  auto [account, err] = phone_->Account(r.ctx);
  if (err) {
    const char* reason = Is(err, phone::ErrRejected)        ? "badCredentials"
                         : Is(err, phone::ErrSignIn)        ? "signIn"
                         : Is(err, phone::ErrNoCredentials) ? "noCredentials"
                                                            : nullptr;
    Json j = phoneReply(reason ? reason : "");
    if (!reason) j["reason"] = err.message();
    writeJSON(w, 200, j);
    return;
  }
  if (!account.Configured) {
    writeJSON(w, 200, phoneReply("noExtension"));
    return;
  }
  Json j;
  j["configured"] = true;
  j["extension"] = account.Extension;
  j["password"] = account.Password;
  j["displayName"] = account.DisplayName;
  j["domain"] = phone_->PBXDomain();
  j["wsUrl"] = "ws://" + *host + "/ws?token=" + token_;
  j["iceServers"] = Json(account.IceServers);
  writeJSON(w, 200, j);
}

void Server::handlePhoneCall(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
  }
  auto [body, berr] = r.ReadAll(1024);
  std::optional<bool> active;
  if (!berr) {
    auto [j, jerr] = JsonParse(body);
    if (!jerr && j.is_object() && j.contains("active") && j["active"].is_boolean()) active = j["active"].get<bool>();
  }
  if (!active) {
    writeErr(w, 400, "expected {\"active\": true|false}");
    return;
  }
  phone_->SetInCall(*active);
  writeJSON(w, 200, Json{{"active", *active}});
}

void Server::handleSSO(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "DELETE") {
    writeErr(w, 405, "GET or DELETE required");
    return;
  }
  syncPhone();
  if (r.method == "DELETE") {
    phone_->SignOut();
    writeJSON(w, 200, Json{{"signedIn", false}});
    return;
  }
  writeJSON(w, 200, Json{{"signedIn", phone_->SignedInWithSSO()}});
}

void Server::handleSSOStart(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
  }
  std::string locale;
  auto [body, berr] = r.ReadAll(4096);
  if (!berr) (void)JsonDecodeObject(body, [&](JsonReader& j) { j.Str("locale", locale); });
  auto [callback, cerr] = callbackURL(r);
  if (cerr) {
    writeErr(w, 500, cerr.message());
    return;
  }
  syncPhone();
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(20));
  std::string lang = pageLocale(locale);
  ssoLocale_.store(std::make_shared<const std::string>(lang));
  auto [url, err] = phone_->BeginSignIn(ctx, callback, lang);
  cancel();
  if (err) {
    writeErr(w, Is(err, phone::ErrSSOOff) ? 409 : 502, err.message());
    return;
  }
  bool opened = false;
  if (openBrowser_) opened = !openBrowser_(url);
  writeJSON(w, 200, Json{{"url", url}, {"opened", opened}});
}

void Server::handleSSOCallback(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET required");
    return;
  }
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(20));
  Error err = phone_->CompleteSignIn(ctx, ParseQuery(r.rawQuery));
  cancel();
  if (err) {
    LogToStderr("single sign-on not completed: " + err.message());
  } else if (raiseWindow_) {
    raiseWindow_();
  }
  auto lang = ssoLocale_.load();
  std::string key = !err                               ? "ok"
                    : Is(err, phone::ErrWrongUser)      ? "wrongUser"
                    : Is(err, phone::ErrNoSignIn)       ? "noSignIn"
                                                        : "failed";
  writeCallbackPage(w, lang ? *lang : std::string(), key);
}

}  // namespace quelt::server
