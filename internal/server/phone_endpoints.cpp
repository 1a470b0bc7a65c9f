// Features, softphone account, in-call flag and single sign-on endpoints.
#include "internal/server/api.h"
#include "internal/server/sso_page.h"

namespace quelt::server {

namespace {

// Stands in for the profile's answer when the account cannot be asked yet: both flags stay true
// and the reason says what is lacking.
phone::Features featuresWithout(const char* reason) {
  phone::Features f;
  f.VPN = true;
  f.Phone = true;
  f.Reason = reason;
  return f;
}

// Carries every key of the successful reply with an empty value, so a reader finds the same shape
// in both cases, plus the reason.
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

namespace {

void handleFeatures(Api& api, http::ResponseWriter& w, http::Request& r) {
  // The request waits at most 8 seconds for the account; cancel() then ends the context before the
  // reply is written.
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(8));
  phone::Features f = api.AccountFeatures(ctx);
  cancel();
  writeJSON(w, 200, f.ToJson());
}

void handlePhoneConfig(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET required");
    return;
  }
  // The relay's address is rebuilt from the checked host, never echoed from
  // what the request sent.
  auto host = loopbackHost(r);
  // Also guarantees that *host holds a value when wsUrl is built below.
  if (!host) {
    writeErr(w, 403, "unknown host");
    return;
  }
  config::Config c = api.SyncPhone();
  // From here on, trouble with the account is answered with 200 and a reason; error statuses are
  // kept for a wrong method or host. The profile is checked first, so no sign-in is tried without
  // a server or credentials.
  if (c.CorvelAuthority().empty()) {
    writeJSON(w, 200, phoneReply("notConfigured"));
    return;
  }
  if (c.Username.empty() || api.WaitingForPassword(c)) {
    writeJSON(w, 200, phoneReply("noCredentials"));
    return;
  }
  auto [account, err] = api.profile.Account(r.ctx);
  if (err) {
    // Known errors become fixed words. For others reason is null, which must not reach phoneReply,
    // so an empty string goes in and the error's own message replaces it.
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
  j["domain"] = api.session->PBXDomain();
  // The token travels in the query because a browser's WebSocket cannot set an Authorization
  // header.
  j["wsUrl"] = "ws://" + *host + "/ws?token=" + api.token;
  j["iceServers"] = Json(account.IceServers);
  writeJSON(w, 200, j);
}

void handlePhoneCall(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
  }
  auto [body, berr] = r.ReadAll(1024);
  // Stays empty for an unreadable body, broken JSON, a missing key or a value such as 1, so that
  // {"active": false} is not mistaken for no answer.
  std::optional<bool> active;
  if (!berr) {
    auto [j, jerr] = JsonParse(body);
    if (!jerr && j.is_object() && j.contains("active") && j["active"].is_boolean()) active = j["active"].get<bool>();
  }
  if (!active) {
    writeErr(w, 400, "expected {\"active\": true|false}");
    return;
  }
  api.session->SetInCall(*active);
  writeJSON(w, 200, Json{{"active", *active}});
}

void handleSSO(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "DELETE") {
    writeErr(w, 405, "GET or DELETE required");
    return;
  }
  api.SyncPhone();
  if (r.method == "DELETE") {
    api.session->SignOut();
    writeJSON(w, 200, Json{{"signedIn", false}});
    return;
  }
  writeJSON(w, 200, Json{{"signedIn", api.session->SignedInWithSSO()}});
}

void handleSSOStart(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
  }
  std::string locale;
  auto [body, berr] = r.ReadAll(4096);
  // The body is optional: if it cannot be read, locale stays empty and pageLocale decides.
  if (!berr) (void)JsonDecodeObject(body, [&](JsonReader& j) { j.Str("locale", locale); });
  auto [callback, cerr] = callbackURL(r);
  if (cerr) {
    writeErr(w, 500, cerr.message());
    return;
  }
  api.SyncPhone();
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(20));
  std::string lang = pageLocale(locale);
  // Kept for the callback, which arrives as a separate request and does not name the language.
  // There is one slot, so a later start replaces the language of an earlier one.
  api.ssoLocale.store(std::make_shared<const std::string>(lang));
  auto [url, err] = api.session->BeginSignIn(ctx, callback, lang);
  cancel();
  if (err) {
    writeErr(w, Is(err, phone::ErrSSOOff) ? 409 : 502, err.message());
    return;
  }
  bool opened = false;
  // openBrowser returns an error, so "not" means success. The URL is in the reply either way, and
  // opened is false when no opener is set.
  if (api.openBrowser) opened = !api.openBrowser(url);
  writeJSON(w, 200, Json{{"url", url}, {"opened", opened}});
}

void handleSSOCallback(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET required");
    return;
  }
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(20));
  Error err = api.session->CompleteSignIn(ctx, ParseQuery(r.rawQuery));
  cancel();
  // A failure is logged but does not end the request: the browser still gets a page, with a key
  // for the kind of failure.
  if (err) {
    LogToStderr("single sign-on not completed: " + err.message());
  } else {
    api.AccountTouched();
    if (api.raiseWindow) api.raiseWindow();
  }
  // Null when no sign-in has been started in this process; the page then gets an empty language.
  auto lang = api.ssoLocale.load();
  std::string key = !err                               ? "ok"
                    : Is(err, phone::ErrWrongUser)      ? "wrongUser"
                    : Is(err, phone::ErrNoSignIn)       ? "noSignIn"
                                                        : "failed";
  writeCallbackPage(w, lang ? *lang : std::string(), key);
}

}  // namespace

// Applies the same checks in the same order as handlePhoneConfig, so both endpoints give the same
// reason for an incomplete profile.
phone::Features Api::AccountFeatures(const Context& ctx) {
  config::Config c = SyncPhone();
  if (c.CorvelAuthority().empty()) return featuresWithout("notConfigured");
  if (c.Username.empty() || WaitingForPassword(c)) return featuresWithout("noCredentials");
  return profile.Features(ctx);
}

// Every /api route here passes the bearer guard before its handler runs. Routes are registered by
// path alone, so handlers that need a certain method check it themselves.
void RegisterSignInRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  mux.Handle("/api/features", guards.Bearer(Bind(api, handleFeatures)));
  mux.Handle("/api/phone/config", guards.Bearer(Bind(api, handlePhoneConfig)));
  mux.Handle("/api/phone/call", guards.Bearer(Bind(api, handlePhoneCall)));
  mux.Handle("/api/sso", guards.Bearer(Bind(api, handleSSO)));
  mux.Handle("/api/sso/start", guards.Bearer(Bind(api, handleSSOStart)));
  // The identity provider sends the browser back here without the token.
  mux.Handle("/sso/callback", Bind(api, handleSSOCallback));
}

}  // namespace quelt::server
