// Session opening (single sign-on refresh or the password form), the request
// primitive, unlock, the refresh-token store and sign-out.
#include "internal/base/encoding.h"
#include "internal/config/config.h"
#include "internal/phone/internal.h"

namespace quelt::phone {

// Repeated keys become repeated pairs: a with 1 and 2, then b with x, gives "a=1&a=2&b=x". A key
// with an empty list leaves no trace.
std::string EncodeValues(const Values& v) {
  std::string out;
  for (auto& [k, vals] : v) {
    for (auto& x : vals) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(x);
    }
  }
  return out;
}

Values ParseValues(std::string_view raw) {
  Values v;
  for (auto& [k, x] : ParseQuery(raw)) v[k].push_back(std::move(x));
  return v;
}

// Stops at the first match, so a repeated key cannot carry a second value past the list.
Values AllowedValues(const Query& query, std::span<const char* const> allowed) {
  Values out;
  for (const char* key : allowed) {
    for (auto& [k, v] : query) {
      if (k == key) {
        out[k] = {v};
        break;
      }
    }
  }
  return out;
}

HttpRequest ApplianceRequest(const Session::Conn& c, const std::string& method, const std::string& path) {
  HttpRequest r;
  r.method = method;
  r.url = "https://" + HeaderHost(c.authority) + c.base + path;
  r.headers.emplace_back("User-Agent", kUserAgent);
  return r;
}

std::string ApplianceOrigin(const Session::Conn& c) { return "https://" + HeaderHost(c.authority); }

namespace {

Error unreachable(const Session::Conn& c, const Error& err) {
  return Wrapf(err, "cannot reach Corvel at %s: %w", c.authority.c_str());
}

// The final slash lets a cookie set for the base path match with or without its own slash:
// "/base/" fits both "/base" and "/base/".
bool hasSessionCookie(const Session::Conn& c) {
  return c.http->HasCookie("https://" + HeaderHost(c.authority) + c.base + "/", "quelt_session");
}

// Names differing only in the case of ASCII letters share one stored token.
std::string accountKey(const Settings& s) {
  return ToLowerASCII(s.Username) + "@" + config::Authority(s.Corvel, "443");
}

}  // namespace

// Only a failed request is an error. Another status or an undecodable body yields an untouched
// Discovery, and fields decoded before a parse error are discarded.
Result<Session::Discovery> Session::discover(const Context& ctx, const Conn& c) {
  HttpRequest req = ApplianceRequest(c, "GET", "/api/system/client/sso");
  req.headers.emplace_back("Accept", "application/json");
  auto [r, err] = DoBuffered(*c.http, ctx, req, kSmallBody);
  if (err) return unreachable(c, err);
  Discovery d;
  if (r.status != 200) return d;
  Discovery parsed;
  Error perr = JsonDecodeObject(r.body, [&](JsonReader& j) {
    j.Bool("enabled", parsed.enabled)
        .Str("authorizationEndpoint", parsed.authorizationEndpoint)
        .Str("clientId", parsed.clientId)
        .Str("scope", parsed.scope);
  });
  if (perr) return d;
  // Sign-on cannot start without an endpoint and a client id, so openSession is sent to the
  // password form instead.
  if (parsed.enabled && (parsed.authorizationEndpoint.empty() || parsed.clientId.empty())) parsed.enabled = false;
  return parsed;
}

// With single sign-on enabled, a missing token asks for a sign-in even if a password is set. The
// password form is used only when discovery reports it disabled or the exchange answers that it is
// off.
Error Session::openSession(const Context& ctx, const Conn& c) {
  auto [d, err] = discover(ctx, c);
  if (err) return err;
  if (d.enabled) {
    std::string token = storedToken(c.settings);
    if (token.empty()) return ErrSignIn;
    Error xerr = exchange(ctx, c, Json{{"grant", "refresh"}, {"refreshToken", token}});
    if (!xerr) {
      unlockAfterSignIn(ctx, c);
      return {};
    }
    // The token is useless for this account, so it is dropped before the next attempt. Other
    // failures, such as an unreachable appliance, keep it.
    if (Is(xerr, ErrSSORefused) || Is(xerr, ErrWrongUser)) {
      forgetToken(c.settings);
      return ErrSignIn;
    }
    if (!Is(xerr, ErrSSOOff)) return xerr;
  }
  if (c.settings.Password.empty()) return ErrNoCredentials;
  return passwordLogin(ctx, c);
}

Error Session::passwordLogin(const Context& ctx, const Conn& c) {
  HttpRequest req = ApplianceRequest(c, "POST", "/login");
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Origin", ApplianceOrigin(c));
  req.headers.emplace_back("Referer", req.url);
  req.body = EncodeValues(
      Values{{"username", {c.settings.Username}}, {"password", {c.settings.Password}}, {"redirectTo", {"/"}}});
  auto [r, err] = DoBuffered(*c.http, ctx, req, kLoginBody);
  // With a status present the headers did arrive, and they decide the outcome; the body is not
  // used.
  if (err && r.status == 0) return unreachable(c, err);
  // Redirects are not followed, so a successful login shows up here as a 3xx. The cookie in the
  // jar is the proof, not the status.
  if (r.status >= 300 && r.status <= 399) {
    if (hasSessionCookie(c)) return {};
    return Wrapf(ErrNoSession, "%w: login returned no session cookie");
  }
  if (r.status == 200) return ErrRejected;
  return Wrapf(ErrNoSession, "%w: login failed (HTTP %d)", r.status);
}

// Takes the fields by value, so adding the user name leaves the caller's object alone. Serves any
// grant; success needs status 200, ok and a new refresh token together.
Error Session::exchange(const Context& ctx, const Conn& c, Json fields) {
  fields["username"] = c.settings.Username;
  HttpRequest req = ApplianceRequest(c, "POST", "/api/system/client/sso");
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Origin", ApplianceOrigin(c));
  req.body = JsonDump(fields);
  auto [r, err] = DoBuffered(*c.http, ctx, req, kSmallBody);
  if (err) return unreachable(c, err);
  bool ok = false;
  std::string code, refreshToken;
  {
    bool pok = false;
    std::string pcode, ptoken;
    Error perr = JsonDecodeObject(r.body, [&](JsonReader& j) {
      j.Bool("ok", pok).Str("error", pcode).Str("refreshToken", ptoken);
    });
    if (!perr) {
      ok = pok;
      code = pcode;
      refreshToken = ptoken;
    }
  }
  if (r.status == 200 && ok && !refreshToken.empty()) {
    // Checked before the token is kept, so an answer without a session is not recorded as a
    // sign-in.
    if (!hasSessionCookie(c)) return Wrapf(ErrNoSession, "%w: single sign-on returned no session cookie");
    keepToken(refreshToken, c.settings);
    return {};
  }
  if (code == "off") return ErrSSOOff;
  if (code == "refused") return ErrSSORefused;
  if (code == "wrongUser") return ErrWrongUser;
  if (code == "unknownUser") return ErrRejected;
  return Wrapf(ErrNoSession, "%w: single sign-on answered HTTP %d %s", r.status, code.c_str());
}

// Its outcome does not affect the session already opened. A refused password is remembered, so
// that later sign-ins do not send it again and use up attempts.
void Session::unlockAfterSignIn(const Context& ctx, const Conn& c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (unlockRefused_) return;
  }
  if (c.settings.Password.empty()) return;
  Error err = unlockRequest(ctx, c, c.settings.Password);
  if (Is(err, ErrPasswordRefused) || Is(err, ErrTooManyAttempts)) {
    std::lock_guard<std::mutex> l(mu_);
    // The request ran without the lock, so the settings may have changed meanwhile. A refusal of
    // the old password must not block a new one.
    if (settings_ == c.settings) unlockRefused_ = true;
  }
}

// The decoded body decides, not the HTTP status, which serves only for error texts.
Error Session::unlockRequest(const Context& ctx, const Conn& c, const std::string& password) {
  HttpRequest req = ApplianceRequest(c, "POST", "/api/account/unlock");
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Origin", ApplianceOrigin(c));
  req.body = EncodeValues(Values{{"password", {password}}});
  auto [r, err] = DoBuffered(*c.http, ctx, req, kSmallBody);
  if (err) return unreachable(c, err);
  bool ok = false;
  std::string code;
  Error perr = JsonDecodeObject(r.body, [&](JsonReader& j) { j.Bool("ok", ok).Str("error", code); });
  if (perr) return Wrapf(ErrNoSession, "%w: unlock answered HTTP %d", r.status);
  if (ok) return {};
  if (code == "invalid") return ErrPasswordRefused;
  if (code == "tooManyAttempts") return ErrTooManyAttempts;
  return Wrapf(ErrNoSession, "%w: unlock answered HTTP %d %s", r.status, code.c_str());
}

Error Session::Unlock(const Context& ctx, const std::string& password) {
  auto [c, err] = session(ctx);
  if (err) return err;
  return unlockRequest(ctx, c, password);
}

// Tries at most twice. A 401 or a redirect is taken as a lost session: the client that got it is
// marked logged out and the request, body included, is sent again on the next session. The second
// answer is returned whatever its status.
Result<Reply> Session::call(const Context& ctx, const std::string& method, const std::string& path,
                           const std::optional<std::string>& body) {
  for (int attempt = 0;; attempt++) {
    auto [c, err] = session(ctx);
    if (err) return err;
    HttpRequest req = ApplianceRequest(c, method, path);
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("Origin", ApplianceOrigin(c));
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
    }
    auto [resp, derr] = c.http->Do(ctx, req);
    if (derr) return unreachable(c, derr);
    Reply out;
    out.status = resp->status;
    // A longer body is cut at 4 MiB without an error.
    auto [data, rerr] = resp->ReadAtMost(kCallBody);
    (void)resp->Close();
    out.body = std::move(data);
    if (rerr) return Result<Reply>(std::move(out), rerr);
    bool again = out.status == 401 || (out.status >= 300 && out.status <= 399);
    if (again && attempt == 0) {
      markLoggedOut(c.http);
      continue;
    }
    return out;
  }
}

void Session::SetTokenStore(TokenStore store) {
  std::lock_guard<std::mutex> l(mu_);
  tokens_ = std::move(store);
}

// The store is called without the lock, so a slow store does not block other users of the session.
// Failure counts as no token, and that empty result is cached too: the store is not asked again
// while the account stays the same.
std::string Session::storedToken(const Settings& s) {
  std::string key = accountKey(s);
  std::function<Result<std::string>(const std::string&)> get;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (key == ssoAccount_) return ssoToken_;
    get = tokens_.Get;
  }
  std::string token;
  if (get) {
    auto [t, err] = get(key);
    if (!err) token = t;
  }
  std::lock_guard<std::mutex> l(mu_);
  ssoAccount_ = key;
  ssoToken_ = token;
  return token;
}

void Session::keepToken(const std::string& token, const Settings& s) {
  std::string key = accountKey(s);
  std::function<Error(const std::string&, const std::string&)> set;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool same = ssoAccount_ == key && ssoToken_ == token;
    ssoAccount_ = key;
    ssoToken_ = token;
    // An unchanged token needs no second write to the store.
    if (same) return;
    set = tokens_.Set;
  }
  if (set) (void)(void)(void)set(key, token);
}

void Session::forgetToken(const Settings& s) {
  std::string key = accountKey(s);
  std::function<Error(const std::string&)> del;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The account name stays, so storedToken answers with the empty token from memory. Another
    // account's cached token is left alone, while the store entry is deleted in either case.
    if (ssoAccount_ == key) ssoToken_.clear();
    del = tokens_.Delete;
  }
  if (del) (void)(void)(void)del(key);
}

void Session::SignOut() {
  Settings s;
  {
    std::lock_guard<std::mutex> l(mu_);
    loggedIn_ = false;
    http_.reset();
    corvel_.reset();
    stream_.reset();
    epoch_++;
    s = settings_;
  }
  // Called after the block above has released the lock, because forgetToken takes the same
  // non-recursive mutex.
  forgetToken(s);
}

}  // namespace quelt::phone
