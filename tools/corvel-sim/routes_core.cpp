// Sign-in and account routes: the login form and session cookie, single
// sign-on discovery and grants, the built-in identity provider's page,
// unlock, features and the softphone integration.
#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

using Clock = std::chrono::steady_clock;

namespace {

// How long AuthorizeDecision keeps a sign-in code good. The limit is added to a steady clock
// reading, so changing the system time neither extends nor shortens it.
constexpr auto kCodeLife = std::chrono::minutes(5);
// Wrong passwords in a row before unlock answers tooManyAttempts. The fifth wrong one already gets
// that answer, and the count goes back to zero on a success.
constexpr int kUnlockTries = 5;

const char* kStyle =
    "body{font:15px/1.5 system-ui,sans-serif;background:#0b1424;color:#eaf2fb;display:grid;place-items:center;"
    "min-height:100vh;margin:0}main{background:rgba(255,255,255,.05);border:1px solid rgba(53,224,212,.35);"
    "border-radius:10px;padding:24px 28px;max-width:26rem;width:100%}label{display:block;margin:12px 0 4px}"
    "input{width:100%;box-sizing:border-box;padding:8px;border-radius:6px;border:1px solid #456;background:#0f1d33;"
    "color:inherit}button{margin-top:16px;margin-right:8px;padding:8px 16px;border-radius:6px;border:0;"
    "background:#35e0d4;color:#0b1424;font-weight:600}button.alt{background:#456;color:#eaf2fb}"
    ".err{color:#ff8a8a}small{opacity:.7}";

// Only the title is escaped here. The body goes in as ready HTML, so callers must pass user input,
// error texts and URLs through HtmlEscape before they build it.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>" +
         HtmlEscape(title) + "</title><style>" + kStyle + "</style></head><body><main>" + body +
         "</main></body></html>";
}

// A path on this appliance to go to after the login; anything else (another
// host, a scheme) is replaced by the home page.
std::string safeRedirect(const std::string& to) {
  // A browser reads "//host" as another host, and treats "/\host" the same way, so a leading slash
  // alone is not enough. "/calls?id=3" passes, while "//calls", "calls" and an empty value become
  // "/".
  if (to.empty() || to[0] != '/' || (to.size() > 1 && (to[1] == '/' || to[1] == '\\'))) return "/";
  // Control characters would end up in a Location header, and browsers drop tabs and newlines from
  // URLs, which could turn a slash, a tab and a slash into "//".
  for (char c : to)
    if (static_cast<unsigned char>(c) < 0x20) return "/";
  return to;
}

// Takes st.mu itself, so callers release their own lock first, as exchange does. The name is
// stored in LowerUser form and the session starts locked; unlock sets the flag later.
std::string newSession(Sim::State& st, const std::string& user, Resp& resp) {
  std::string id = RandomToken(32);
  {
    std::lock_guard lock(st.mu);
    st.sessions[id] = Session{LowerUser(user), Clock::now(), false};
  }
  // The logout route must repeat this name and path to remove the cookie, because browsers treat a
  // cookie with another path as a different one.
  resp.AddHeader("Set-Cookie", st.cookieName() + "=" + id + "; Path=" + st.cookiePath() +
                                   "; Secure; HttpOnly; SameSite=Lax");
  return id;
}

// On success canonical receives the account's own spelling of the name, which may differ from what
// was typed. On failure it is left untouched.
bool checkPassword(Sim::State& st, const std::string& user, const std::string& password, std::string* canonical) {
  std::lock_guard lock(st.mu);
  auto* a = st.account(user);
  // An empty password is refused before the comparison, so an account whose stored password is
  // empty cannot be signed in to this way.
  if (!a || password.empty() || !ConstantTimeEqual(a->password, password)) return false;
  if (canonical) *canonical = a->user;
  return true;
}

// Serves both the first visit and the retry after a wrong password: user and redirectTo are put
// back into the form, while the password field starts empty again.
std::string loginForm(Sim::State& st, const std::string& user, const std::string& redirectTo, const std::string& err) {
  std::string b = "<h1>Corvel</h1><p><small>Development appliance</small></p>";
  if (!err.empty()) b += "<p class=\"err\">" + HtmlEscape(err) + "</p>";
  b += "<form method=\"post\" action=\"" + HtmlEscape(st.opts.basePath + "/login") +
       "\"><label for=\"u\">User name</label><input id=\"u\" name=\"username\" autocomplete=\"username\" value=\"" +
       HtmlEscape(user) +
       "\"><label for=\"p\">Password</label><input id=\"p\" name=\"password\" type=\"password\" "
       "autocomplete=\"current-password\"><input type=\"hidden\" name=\"redirectTo\" value=\"" +
       HtmlEscape(redirectTo) + "\"><button type=\"submit\">Sign in</button></form>";
  return page("Corvel - Sign in", b);
}

// ---- single sign-on --------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The first pair wins when a key is repeated, and a missing key looks the same as an empty value.
// The checks below lean on that: they compare with a required value, so both cases fail.
std::string first(const Pairs& p, const std::string& key) {
  for (auto& [k, v] : p)
    if (k == key) return v;
  return {};
}

// Only loopback callbacks of a native client are accepted, so a forged
// request cannot send a code anywhere else.
bool loopbackRedirect(const std::string& uri) {
  // A fragment is refused because withParams appends at the end: the code and state would land
  // behind the '#', and a browser does not send that part to the callback.
  if (uri.rfind("http://", 0) != 0 || uri.find('#') != std::string::npos) return false;
  std::string rest = uri.substr(7);
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // An IPv6 address holds colons itself, so its brackets mark where it ends. "[::1]:5000" gives
  // host "::1" and port ":5000"; other text right after the bracket is refused.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') return false;
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string withParams(const std::string& uri, const Pairs& params) {
  std::string out = uri;
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (auto& [k, v] : params) {
    out += sep + QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  return out;
}

// Must pass before anything is sent to redirect_uri. Until client and callback are known to be
// good, an error can only be shown on a page or returned to the caller, not sent by redirect.
Error checkClient(Sim::State& st, const Pairs& params) {
  if (first(params, "client_id") != st.clientId) return Errorf("unknown client %s", first(params, "client_id").c_str());
  if (!loopbackRedirect(first(params, "redirect_uri")))
    return Errorf("redirect_uri %s is not a loopback address", first(params, "redirect_uri").c_str());
  return {};
}

// An error to send back to the client's callback, or empty.
std::string requestError(const Pairs& params, std::string* description) {
  if (first(params, "response_type") != "code") {
    *description = "only the code flow is supported";
    return "unsupported_response_type";
  }
  // An S256 challenge is the unpadded base64url form of a 32-byte hash: 256 bits at 6 per
  // character make 43 characters. Another length could not match the value exchange computes.
  if (first(params, "code_challenge_method") != "S256" || first(params, "code_challenge").size() != 43) {
    *description = "a PKCE S256 code challenge is required";
    return "invalid_request";
  }
  return {};
}

// Carries the whole authorization request through the form, so the POST can be checked again from
// its own body and the server keeps nothing between showing the page and the decision.
std::string authorizePage(Sim::State& st, const Pairs& params, const std::string& err) {
  // Matches by prefix, so "it", "it-IT" and "IT en" all choose Italian. Only the first of several
  // listed locales counts.
  bool it = ToLowerASCII(first(params, "ui_locales")).rfind("it", 0) == 0;
  std::string user = first(params, "username");
  // A typed name comes before the hint, so the page shown again after a wrong password keeps what
  // the user entered.
  if (user.empty()) user = first(params, "login_hint");
  std::string b = std::string("<h1>Corvel Identity</h1><p>") +
                  (it ? "Quelt Client chiede di accedere al tuo account."
                      : "Quelt Client asks to sign in to your account.") +
                  "</p>";
  if (!err.empty()) b += "<p class=\"err\">" + HtmlEscape(err) + "</p>";
  b += "<form method=\"post\" action=\"" + HtmlEscape(st.opts.basePath + "/sso/authorize") + "\">";
  // Every parameter read by checkClient, requestError or AuthorizeDecision has to be in this list.
  // One that is left out would be empty in the POST, and the sign-in would fail or lose its state.
  for (const char* k : {"response_type", "client_id", "redirect_uri", "scope", "state", "code_challenge",
                        "code_challenge_method", "ui_locales", "login_hint"}) {
    b += Format("<input type=\"hidden\" name=\"%s\" value=\"%s\">", k, HtmlEscape(first(params, k)).c_str());
  }
  b += std::string("<label for=\"u\">") + (it ? "Nome utente" : "User name") +
       "</label><input id=\"u\" name=\"username\" autocomplete=\"username\" value=\"" + HtmlEscape(user) +
       "\"><label for=\"p\">Password</label><input id=\"p\" name=\"password\" type=\"password\" "
       "autocomplete=\"current-password\" autofocus><button type=\"submit\" name=\"decision\" value=\"approve\">" +
       (it ? "Consenti" : "Approve") + "</button><button class=\"alt\" type=\"submit\" name=\"decision\" value=\"deny\">" +
       (it ? "Nega" : "Deny") + "</button></form>";
  return page("Corvel Identity", b);
}

// GET shows the consent page and POST carries the decision; both run the same checks. Once the
// client is accepted, request errors and refusals go to its callback, while a wrong password keeps
// the user here.
void authorize(Call& c) {
  auto& st = c.st;
  // The form posts the same names the URL had, so one parameter list serves both methods.
  Pairs params = ParseQueryPairs(c.req.method == "POST" ? c.req.body : c.req.rawQuery);
  if (auto err = checkClient(st, params)) {
    c.resp.SendHtml(400, page("Corvel Identity", "<h1>Corvel Identity</h1><p class=\"err\">This sign-in request is "
                                                 "not valid: " +
                                                     HtmlEscape(err.message()) + "</p>"));
    return;
  }
  if (c.req.method == "GET") {
    std::string desc;
    // A malformed request skips the page. AuthorizeDecision finds the same error again and puts it
    // in the callback URL; it ranks above the refusal, so the client does not see access_denied
    // here.
    if (!requestError(params, &desc).empty()) {
      auto [loc, e] = AuthorizeDecision(st, params, "", false);
      c.resp.Redirect(loc);
      return;
    }
    c.resp.SendHtml(200, authorizePage(st, params, ""));
    return;
  }
  // Anything but an explicit "approve" counts as a refusal, including a missing decision, and the
  // password is not looked at.
  if (first(params, "decision") != "approve") {
    auto [loc, e] = AuthorizeDecision(st, params, "", false);
    c.resp.Redirect(loc);
    return;
  }
  std::string user;
  if (!checkPassword(st, first(params, "username"), first(params, "password"), &user)) {
    bool it = ToLowerASCII(first(params, "ui_locales")).rfind("it", 0) == 0;
    c.resp.SendHtml(200, authorizePage(st, params, it ? "Nome utente o password errati." : "Wrong user name or password."));
    return;
  }
  // The request fields come back from the browser, so AuthorizeDecision validates them again
  // before it issues a code. The location may therefore still carry an error instead of a code.
  auto [loc, e] = AuthorizeDecision(st, params, user, true);
  if (e) {
    c.resp.SendHtml(400, page("Corvel Identity", "<p class=\"err\">" + HtmlEscape(e.message()) + "</p>"));
    return;
  }
  c.resp.Redirect(loc);
}

// Maps an error code to its HTTP status: "off" gives 409, the two user errors 403, and other
// codes, such as "refused", "badRequest" or one set through exchangeError, give 400.
void exchangeAnswer(Resp& resp, const std::string& code) {
  int status = 400;
  if (code == "off") status = 409;
  if (code == "wrongUser" || code == "unknownUser") status = 403;
  resp.SendJson(status, Json{{"ok", false}, {"error", code}});
}

// Trades a sign-in code or a refresh token for a session cookie and a refresh token. The grant is
// checked under the lock; the lock is then released because newSession takes it again.
void exchange(Call& c) {
  auto& st = c.st;
  auto [j, perr] = JsonParse(c.req.body);
  if (perr || !j.is_object()) return exchangeAnswer(c.resp, "badRequest");
  // A missing field and one that is not a string both read as empty, so a wrongly typed value
  // fails the checks below instead of throwing.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  std::string grant = str("grant"), username = LowerUser(str("username"));
  std::string codeUser;
  {
    std::lock_guard lock(st.mu);
    // A preset error answers before anything else, even when single sign-on is off, and leaves
    // codes and refresh tokens unused.
    if (!st.exchangeError.empty()) return exchangeAnswer(c.resp, st.exchangeError);
    if (!st.sso) return exchangeAnswer(c.resp, "off");
    if (grant == "code") {
      auto it = st.codes.find(str("code"));
      if (it == st.codes.end()) return exchangeAnswer(c.resp, "refused");
      AuthCode code = it->second;
      st.codes.erase(it);  // one attempt per code, right or wrong
      std::string verifier = str("verifier");
      // The code is bound to the callback it was issued for and to the client's verifier: hashing
      // the verifier must give the stored challenge. The 43 to 128 length range is the one PKCE
      // sets for verifiers.
      if (Clock::now() > code.expires || str("redirectUri") != code.redirectUri || verifier.size() < 43 ||
          verifier.size() > 128 || Base64URLEncode(std::string_view(reinterpret_cast<const char*>(Sha256(verifier).data()), 32)) != code.challenge)
        return exchangeAnswer(c.resp, "refused");
      // The issuer is optional, but when sent it must equal baseURL. A value that is not a string
      // reads as empty and is compared like any other.
      if (j.contains("iss") && str("iss") != st.baseURL) return exchangeAnswer(c.resp, "refused");
      codeUser = code.user;
    } else if (grant == "refresh") {
      auto it = st.refreshTokens.find(str("refreshToken"));
      if (str("refreshToken").empty() || it == st.refreshTokens.end()) return exchangeAnswer(c.resp, "refused");
      codeUser = it->second;
      // With rotation on, a refresh token works once. It is erased only when the user matches, so
      // a request naming the wrong user is refused below without using up the token.
      if (codeUser == username && st.rotateRefresh) st.refreshTokens.erase(it);
    } else {
      return exchangeAnswer(c.resp, "badRequest");
    }
    // The account is looked up again because a code or refresh token can still be stored when its
    // account no longer is.
    if (!st.account(codeUser)) return exchangeAnswer(c.resp, "unknownUser");
    // Both names are in LowerUser form, so case does not matter. If the token belongs to "anna"
    // and the request names "ben", the answer is wrongUser when ben has an account and unknownUser
    // otherwise.
    if (codeUser != username) return exchangeAnswer(c.resp, st.account(username) ? "wrongUser" : "unknownUser");
  }
  std::string token;
  {
    std::lock_guard lock(st.mu);
    // Without rotation the client gets the same refresh token back and its entry is simply written
    // again. A code grant gets a new token in either mode.
    bool keep = grant == "refresh" && !st.rotateRefresh;
    token = keep ? str("refreshToken") : RandomToken(32);
    st.refreshTokens[token] = codeUser;
  }
  newSession(st, codeUser, c.resp);
  c.resp.SendJson(200, Json{{"ok", true}, {"refreshToken", token}});
}

void discovery(Call& c) {
  bool on;
  {
    std::lock_guard lock(c.st.mu);
    on = c.st.sso;
  }
  // Being switched off is a normal answer with status 200, unlike exchange, which reports "off" as
  // an error with 409.
  if (!on) return c.resp.SendJson(200, Json{{"enabled", false}});
  c.resp.SendJson(200, Json{{"enabled", true},
                            {"authorizationEndpoint", c.st.baseURL + "/sso/authorize"},
                            {"clientId", c.st.clientId},
                            {"scope", "openid profile offline_access"}});
}

// ---- account ---------------------------------------------------------------

void unlock(Call& c) {
  auto& st = c.st;
  // The password has to be in a form-encoded body; one given only in the query string gets 400.
  // Such requests are answered before the counters, so they do not use up a try.
  if (!c.req.Header("Content-Type").starts_with("application/x-www-form-urlencoded") ||
      first(ParseQueryPairs(c.req.body), "password").empty())
    return c.resp.SendJson(400, Json{{"ok", false}, {"error", "badRequest"}});
  std::string password = c.req.Form("password");
  std::lock_guard lock(st.mu);
  st.unlocks++;
  auto* a = st.account(c.user);
  // A preset outcome replaces the password check and leaves failedUnlocks alone. A preset "ok"
  // really unlocks the session.
  std::string outcome = st.unlockOutcome;
  if (outcome.empty()) {
    // Tested before the password, so once the limit is reached even the right one is refused.
    if (a->failedUnlocks >= kUnlockTries) {
      outcome = "tooManyAttempts";
    } else if (!password.empty() && ConstantTimeEqual(password, a->password)) {
      outcome = "ok";
      a->failedUnlocks = 0;
    } else {
      // The increment comes first: wrong tries one to four answer "invalid" and the fifth
      // "tooManyAttempts". Four wrong tries and then the right password still succeed and clear
      // the count.
      outcome = ++a->failedUnlocks >= kUnlockTries ? "tooManyAttempts" : "invalid";
    }
  }
  if (outcome == "ok") {
    st.sessions[c.sessionId].unlocked = true;
    return c.resp.SendJson(200, Json{{"ok", true}});
  }
  c.resp.SendJson(outcome == "tooManyAttempts" ? 429 : 403, Json{{"ok", false}, {"error", outcome}});
}

}  // namespace

// Shared by the browser page and the Sim methods. It does not check a password, so the caller must
// have settled who the user is. A callback URL carrying an error is a successful result; an Error
// means there is nothing to redirect to.
Result<std::string> AuthorizeDecision(Sim::State& st, const Pairs& params, const std::string& user, bool approve) {
  if (auto err = checkClient(st, params)) return err;
  std::string redirect = first(params, "redirect_uri");
  std::string desc;
  std::string error = requestError(params, &desc);
  // A fault in the request itself takes precedence over the refusal, so a denied request with a
  // bad challenge reports invalid_request.
  if (error.empty() && !approve) {
    error = "access_denied";
    desc = "the user refused the sign-in";
  }
  if (!error.empty()) {
    return withParams(redirect,
                      {{"error", error}, {"error_description", desc}, {"state", first(params, "state")}, {"iss", st.baseURL}});
  }
  std::string code = RandomToken(32);
  {
    std::lock_guard lock(st.mu);
    auto* a = st.account(user);
    if (!a) return Errorf("unknown user %s", user.c_str());
    // Stores what exchange compares later: the callback, the challenge and the expiry, with the
    // user in the LowerUser form it expects.
    st.codes[code] = AuthCode{LowerUser(a->user), st.clientId, redirect, first(params, "code_challenge"),
                              Clock::now() + kCodeLife};
  }
  return withParams(redirect, {{"code", code}, {"state", first(params, "state")}, {"iss", st.baseURL}});
}

// Approves like the page's button but without a password; an empty user means the configured one.
// Returns the callback URL and leaves it to the caller to open it.
Result<std::string> Sim::ApproveSignIn(const std::string& authorizationURL, const std::string& user) {
  auto q = authorizationURL.find('?');
  // A URL without a query gives no parameters, and checkClient then refuses it for lack of a valid
  // redirect_uri.
  Pairs params = ParseQueryPairs(q == std::string::npos ? "" : authorizationURL.substr(q + 1));
  std::string who = user.empty() ? st_->opts.user : user;
  {
    std::lock_guard lock(st_->mu);
    // Looked up first so that an unknown user is reported even when the request is faulty too. The
    // lock ends with this block because AuthorizeDecision takes it again.
    if (!st_->account(who)) return Errorf("unknown user %s", who.c_str());
  }
  return AuthorizeDecision(*st_, params, who, true);
}

Result<std::string> Sim::DenySignIn(const std::string& authorizationURL) {
  auto q = authorizationURL.find('?');
  Pairs params = ParseQueryPairs(q == std::string::npos ? "" : authorizationURL.substr(q + 1));
  // The empty user is never looked up, since a refusal returns before the account is needed.
  return AuthorizeDecision(*st_, params, "", false);
}

void AddCoreRoutes(Sim::State& st) {
  auto& r = st.routes;
  r.push_back({"GET", "/", false, Guard::Page, [](Call& c) {
                 std::string name;
                 {
                   std::lock_guard lock(c.st.mu);
                   // Copied out so that the page is built and sent without holding the lock.
                   name = c.st.account(c.user)->displayName;
                 }
                 c.resp.SendHtml(200, page("Corvel", "<h1>Corvel</h1><p>Signed in as " + HtmlEscape(name) +
                                                         ".</p><p><small>Development appliance</small></p>"
                                                         "<form method=\"post\" action=\"" +
                                                         HtmlEscape(c.st.opts.basePath + "/logout") +
                                                         "\"><button>Sign out</button></form>"));
               }});
  r.push_back({"GET,POST", "/login", false, Guard::None, [](Call& c) {
                 auto& s = c.st;
                 if (c.req.method != "POST") {
                   return c.resp.SendHtml(200, loginForm(s, "", safeRedirect(c.req.Query("redirectTo")), ""));
                 }
                 // The hidden field comes back from the browser, so the target is checked again
                 // here and not only when the form was made.
                 std::string user = c.req.Form("username"), to = safeRedirect(c.req.Form("redirectTo"));
                 std::string canonical;
                 if (!checkPassword(s, user, c.req.Form("password"), &canonical)) {
                   // The form again, as the appliance shows it after a wrong password.
                   return c.resp.SendHtml(200, loginForm(s, user, to, "Wrong user name or password."));
                 }
                 newSession(s, canonical, c.resp);
                 // The target is relative to the appliance's base path: with a base path of
                 // "/pbx", "/" leads to "/pbx/".
                 c.resp.Redirect(s.opts.basePath + to);
               }});
  r.push_back({"GET,POST", "/logout", false, Guard::None, [](Call& c) {
                 std::string id = c.req.Cookie(c.st.cookieName());
                 {
                   std::lock_guard lock(c.st.mu);
                   // Erasing an unknown or empty id does nothing, so signing out twice or without
                   // a session still ends at the login page.
                   c.st.sessions.erase(id);
                 }
                 // Max-Age=0 makes the browser drop the cookie at once.
                 c.resp.AddHeader("Set-Cookie", c.st.cookieName() + "=; Path=" + c.st.cookiePath() +
                                                    "; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
                 c.resp.Redirect(c.st.opts.basePath + "/login");
               }});
  r.push_back({"GET,POST", "/api/system/client/sso", false, Guard::None, [](Call& c) {
                 if (c.req.method == "POST") return exchange(c);
                 discovery(c);
               }});
  r.push_back({"GET,POST", "/sso/authorize", false, Guard::None, authorize});
  r.push_back({"POST", "/api/account/unlock", false, Guard::Session, unlock});
  r.push_back({"GET", "/api/system/client/features", false, Guard::Session, [](Call& c) {
                 // Held while the reply is built, because the features belong to the shared
                 // account. The softphone routes below do the same.
                 std::lock_guard lock(c.st.mu);
                 c.resp.SendJson(200, c.st.account(c.user)->features);
               }});
  r.push_back({"GET", "/api/system/pbx/softphone-config", false, Guard::Session, [](Call& c) {
                 std::lock_guard lock(c.st.mu);
                 c.resp.SendJson(200, c.st.account(c.user)->softphone);
               }});
  r.push_back({"GET,POST", "/api/system/pbx/softphone-prefs", false, Guard::Session, [](Call& c) {
                 if (c.req.method == "POST") {
                   auto [j, err] = JsonParse(c.req.body);
                   if (err || !j.is_object()) return c.resp.SendError(400, "badRequest");
                   // Accepts the changes wrapped as {"prefs": {...}} or as a bare object.
                   Json changes = j.contains("prefs") && j["prefs"].is_object() ? j["prefs"] : j;
                   std::lock_guard lock(c.st.mu);
                   auto& prefs = c.st.account(c.user)->prefs;
                   // Merges key by key: keys that are not sent keep their values, and a null is
                   // stored as a value instead of removing the key.
                   for (auto& [k, v] : changes.items()) prefs[k] = v;
                 }
                 // The lock taken for a POST ended with its block, so it can be taken again here.
                 // Both methods answer with the full set, which after a POST includes the merged
                 // changes.
                 std::lock_guard lock(c.st.mu);
                 c.resp.SendJson(200, Json{{"prefs", c.st.account(c.user)->prefs}});
               }});
  r.push_back({"GET", "/api/system/pbx/softphone-cdr", false, Guard::Session, [](Call& c) {
                 std::lock_guard lock(c.st.mu);
                 c.resp.SendJson(200, Json{{"rows", c.st.account(c.user)->history}});
               }});
}

}  // namespace quelt::corvelsim
