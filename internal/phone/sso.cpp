// Single sign-on in the user's browser: the authorization address with PKCE,
// the pending sign-in and its completion from the callback.
#include <boost/url/parse.hpp>

#include "internal/base/encoding.h"
#include "internal/config/config.h"
#include "internal/phone/internal.h"

namespace quelt::phone {

namespace {

// Measured from the moment BeginSignIn returns its address; a callback at exactly ten minutes is
// still accepted.
constexpr auto kSignInLimit = std::chrono::minutes(10);

// The first of repeated keys wins. A missing key and an empty value both give "", so hasKey() is
// there where the difference matters.
std::string firstValue(const Query& q, std::string_view key) {
  for (auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

bool hasKey(const Query& q, std::string_view key) {
  for (auto& [k, v] : q) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

// The hash covers the encoded verifier text, the same text that CompleteSignIn later sends, not
// the random bytes behind it.
std::string CodeChallenge(std::string_view verifier) {
  Sha256Digest d = Sha256(verifier);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Needs no login, only a configured appliance. The address carries the state and the hash of the
// verifier; the verifier itself stays in pending_ until the callback returns.
Result<std::string> Session::BeginSignIn(const Context& ctx, const std::string& redirectURI,
                                        const std::string& locale) {
  auto [c, err] = connection();
  if (err) return err;
  auto [d, derr] = discover(ctx, c);
  if (derr) return derr;
  if (!d.enabled) return ErrSSOOff;

  auto [vbytes, verr] = RandomBytes(32);
  if (verr) return verr;
  auto [sbytes, serr] = RandomBytes(16);
  if (serr) return serr;
  std::string verifier = Base64URLEncode(vbytes);
  std::string state = Base64URLEncode(sbytes);

  auto parsed = boost::urls::parse_uri_reference(d.authorizationEndpoint);
  if (!parsed || parsed->scheme() != "https") {
    return Wrapf(ErrNoSession, "%w: unusable sign-in address %s",
                 JsonDump(Json(d.authorizationEndpoint)).c_str());
  }
  const auto& u = *parsed;
  // Parameters already in the endpoint are kept: "?tenant=a" survives beside the ones set below,
  // which replace any of the same name.
  Values q = ParseValues(std::string_view(u.encoded_query().data(), u.encoded_query().size()));
  q["response_type"] = {"code"};
  q["client_id"] = {d.clientId};
  q["redirect_uri"] = {redirectURI};
  q["scope"] = {d.scope};
  q["state"] = {state};
  q["code_challenge"] = {CodeChallenge(verifier)};
  q["code_challenge_method"] = {"S256"};
  q["login_hint"] = {c.settings.Username};
  if (!locale.empty()) q["ui_locales"] = {locale};

  std::string out = std::string(u.scheme()) + ":";
  if (u.has_authority()) out += "//" + std::string(u.encoded_authority());
  out += std::string(u.encoded_path());
  out += "?" + EncodeValues(q);
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());

  {
    std::lock_guard<std::mutex> l(mu_);
    // Stored as the last step, so a failure above leaves an earlier sign-in usable. A success
    // replaces it, and the callback of the older browser page then gets ErrNoSignIn.
    pending_ = Pending{state, verifier, redirectURI, now_ ? now_() : Clock::now()};
  }
  return out;
}

Error Session::CompleteSignIn(const Context& ctx, const Query& query) {
  std::string state = firstValue(query, "state");
  std::optional<Pending> p;
  Clock::time_point t;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A matching state uses up the pending sign-in, so a callback works once. A wrong or empty
    // state leaves it in place for the real callback.
    if (pending_ && !state.empty() && state == pending_->state) {
      p = std::move(pending_);
      // Moving out of an optional leaves it engaged, so without this reset the state could match
      // again.
      pending_.reset();
    }
    t = now_ ? now_() : Clock::now();
  }
  if (!p || t - p->started > kSignInLimit) return ErrNoSignIn;
  if (std::string e = firstValue(query, "error"); !e.empty()) {
    return Wrapf(ErrSSORefused, "%w: %s %s", e.c_str(), firstValue(query, "error_description").c_str());
  }
  std::string code = firstValue(query, "code");
  if (code.empty()) return ErrNoSignIn;

  auto [c, err] = connection();
  if (err) return err;
  // The same lock as in session(), so the code exchange cannot overlap a login there. It is taken
  // before mu_, which stays free during the requests.
  std::lock_guard<std::mutex> login(loginMu_);
  Json fields{{"grant", "code"}, {"code", code}, {"verifier", p->verifier}, {"redirectUri", p->redirectURI}};
  // Passed on only if the callback had it, even when empty, so the appliance can tell a missing
  // issuer from an empty one.
  if (hasKey(query, "iss")) fields["iss"] = firstValue(query, "iss");
  if (Error xerr = exchange(ctx, c, std::move(fields))) return xerr;
  unlockAfterSignIn(ctx, c);
  std::lock_guard<std::mutex> l(mu_);
  // If the settings changed during the exchange, the login belongs to a dropped client and must
  // not mark the current one.
  if (http_ == c.http) loggedIn_ = true;
  rejected_ = false;
  return {};
}

bool Session::SignedInWithSSO() {
  Settings s;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The settings are copied so that storedToken() runs after mu_ is released.
    s = settings_;
  }
  if (s.Username.empty() || config::Authority(s.Corvel, "443").empty()) return false;
  return !storedToken(s).empty();
}

}  // namespace quelt::phone
