// Configuration, password and connect endpoints, and keeping the appliance
// client in step with the configuration on disk.
#include <thread>

#include "internal/autostart/autostart.h"
#include "internal/base/encoding.h"
#include "internal/secret/secret.h"
#include "internal/server/api.h"
#include "internal/vpn/validate.h"

namespace quelt::server {

namespace {
// handleConfig and handleConnect both read with this limit, so a change made for the settings form
// also changes what a connect request may send. handlePassword has its own, smaller one.
constexpr size_t kConfigBody = 65536;
constexpr size_t kPasswordBody = 4096;
}  // namespace

// Surrounding blanks and ASCII case do not count, so "AB:CD " and "ab:cd" are one record.
// TrustRecorder relies on this to skip rewriting the file when nothing has really changed.
bool sameTrustRecord(const std::string& a, const std::string& b) {
  return EqualFoldASCII(TrimSpace(a), TrimSpace(b));
}

// Pushes what is on disk and in the credential store into the session, and returns the
// configuration it used so that a caller need not load it again. Handlers that change either one
// call this afterwards; until then the session still works with the earlier values.
config::Config Api::SyncPhone() {
  auto [c, err] = config::Load();
  (void)err;  // an unreadable file counts as empty settings
  std::string password;
  // A missing username or a failed lookup leaves the password empty, and the session is configured
  // all the same.
  if (!c.Username.empty()) {
    auto [p, perr] = secret::Get(c.Username);
    if (!perr) password = p;
  }
  session->Configure(c.Corvel, c.Username, password, c.CorvelCert, c.PBXAuthority(), c.PbxCert);
  return c;
}

// Limits chat-driven syncing to one run per 30 seconds. After a sync at second 100, a call at
// second 129 does nothing and one at second 130 syncs again. A default time_point means no sync
// has happened yet, so the first call is always due.
void Api::SyncPhoneForChat() {
  bool due = false;
  {
    std::lock_guard lock(chatSyncMu_);
    auto now = std::chrono::steady_clock::now();
    if (chatSyncedAt_ == std::chrono::steady_clock::time_point{} || now - chatSyncedAt_ >= std::chrono::seconds(30)) {
      // The time is taken before the sync runs, and under the lock, so callers arriving together
      // start one sync between them. SyncPhone itself runs after the lock is released, which keeps
      // file and credential store access from holding up the others.
      chatSyncedAt_ = now;
      due = true;
    }
  }
  if (due) SyncPhone();
}

bool Api::FromDomain(const config::Config& c) const {
  if (domainCorvel.empty()) return false;
  std::string mine = c.CorvelAuthority();
  // The emptiness check matters: without it, settings with no usable address would match a domain
  // value that also yields no authority.
  return !mine.empty() && mine == config::Authority(domainCorvel, "443");
}

// True only when all three ways in are missing: a stored password, an address that came from the
// domain, and a session signed in through SSO. The session is asked last, once the other two have
// failed.
bool Api::WaitingForPassword(const config::Config& c) {
  if (secret::Has(c.Username) || FromDomain(c)) return false;
  return !session->SignedInWithSSO();
}

Result<std::string> Api::KeptPassword(const std::string& username) {
  auto [p, err] = secret::Get(username);
  if (err) return err;
  // An empty stored password is turned into an error, so handleConfig cannot carry a blank entry
  // over to a new username.
  if (p.empty()) return Error::New("no password is stored for " + username);
  return p;
}

// Builds a callback that writes a certificate record into the configuration. authorityOf picks the
// address the record belongs to and field returns a reference to the setting that holds it, so one
// body serves several servers. The callback keeps this, so the Api object has to outlive whoever
// holds it.
phone::PinFunc Api::TrustRecorder(AuthorityOf authorityOf, FieldOf field, std::string label) {
  return [this, authorityOf = std::move(authorityOf), field = std::move(field), label = std::move(label)](
             const std::string& authority, const std::string& value) {
    // Load, compare and save form one step under configMu. Otherwise a settings save landing in
    // between would be overwritten with the older copy loaded here.
    std::lock_guard lock(configMu);
    auto [c, err] = config::Load();
    // An unreadable file ends the matter: saving now would replace it with whatever little was
    // loaded.
    if (err) return;
    if (authorityOf(c) != authority) return;  // the settings changed meanwhile
    std::string& stored = field(c);
    if (sameTrustRecord(stored, value)) return;
    // stored refers into c, so this assignment is what puts the new value into the configuration
    // saved next. A failed save is only logged, as the callback has no way to report it.
    stored = value;
    if (auto serr = config::Save(c)) {
      LogToStderr(Format("could not persist the %s trust record: %s", label.c_str(), serr.c_str()));
    }
  };
}

// Builds the settings reply shared by GET and a successful POST. The password itself is left out;
// the caller learns only whether one is stored. Without a backend, or when its update state cannot
// be read, the default values stand in, so the reply has the same keys either way.
Json Api::ConfigSnapshot(const config::Config& c) {
  Backend::Health health;
  update::State ustate;
  if (backend) {
    health = backend->GetHealth();
    auto [s, err] = backend->UpdateState();
    if (!err) ustate = s;
  }
  bool keyring = secret::Available();
  bool hasPassword = !c.Username.empty() && secret::Has(c.Username);
  // handleAutostart refuses under the same condition, so the two have to change together or the
  // page would offer a switch that answers 409.
  bool autostartSupported = autostart::Supported() && raiseWindow != nullptr;
  bool debloatSupported = false;
  if (debloat.supported) {
    // The inner test guards against calling an unset function; an error from the call counts as
    // unsupported.
    auto [ok, err] = debloat.supported();
    debloatSupported = !err && ok;
  }
  Json j;
  j["corvel"] = c.Corvel;
  j["username"] = c.Username;
  j["vpnServer"] = c.VpnServer;
  j["pbxServer"] = c.PbxServer;
  j["vpnSuggest"] = config::DeriveVPN(c.Corvel);
  j["pbxSuggest"] = config::DerivePBX(c.Corvel);
  j["serverCert"] = c.ServerCert;
  j["corvelCert"] = c.CorvelCert;
  j["pbxCert"] = c.PbxCert;
  j["hasPassword"] = hasPassword;
  // An address and a username alone are not enough: with no stored password this stays false.
  j["configured"] = !c.Corvel.empty() && !c.Username.empty() && hasPassword;
  j["version"] = version;
  j["updateVersion"] = ustate.staged;
  j["updates"] = !ustate.disabled;
  j["platform"] = "linux";
  j["keyring"] = keyring;
  j["openconnect"] = health.openconnectPresent;
  j["service"] = health.serviceReachable;
  if (!keyring) JsonSetOmitEmpty(j, "keyringProblem", secret::Problem());
  j["autostart"] = autostartSupported && autostart::Enabled();
  j["autostartSupported"] = autostartSupported;
  j["debloatSupported"] = debloatSupported;
  j["debloatRunning"] = debloatRunning.load();
  // The file keeps "off" switches while the reply speaks of "on", hence the negation:
  // NotifyChatOff true is sent as chat false.
  j["notifications"] = Json{{"chat", !c.NotifyChatOff}, {"calendar", !c.NotifyCalendarOff}};
  j["domain"] = FromDomain(c);
  return j;
}

namespace {

void handleConfig(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto [c, err] = config::Load();
    // Reading falls back to an empty configuration instead of failing, so the settings page still
    // gets a reply it can show.
    if (err) c = config::Config{};
    writeJSON(w, 200, api.ConfigSnapshot(c));
    return;
  }
  if (r.method != "POST") {
    writeErr(w, 405, "GET or POST required");
    return;
  }
  // 1-2: decode and trim.
  std::string corvel, username, password, vpnServer, pbxServer, serverCert;
  auto [body, berr] = r.ReadAll(kConfigBody);
  Error derr = berr ? berr : JsonDecodeObject(body, [&](JsonReader& j) {
    j.Str("corvel", corvel).Str("username", username).Str("password", password);
    j.Str("vpnServer", vpnServer).Str("pbxServer", pbxServer).Str("serverCert", serverCert);
  });
  if (derr) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  // The password is deliberately absent from this trimming: blanks at its ends may be part of it.
  corvel = std::string(TrimSpace(corvel));
  username = std::string(TrimSpace(username));
  vpnServer = std::string(TrimSpace(vpnServer));
  pbxServer = std::string(TrimSpace(pbxServer));
  serverCert = std::string(TrimSpace(serverCert));

  // 3-5: validation, before anything changes.
  if (corvel.empty() || username.empty()) {
    writeErr(w, 400, "the Corvel address and a username are required");
    return;
  }
  if (config::Authority(corvel, "443").empty()) {
    writeErr(w, 400, "the Corvel address needs a host, not just a port");
    return;
  }
  if (auto err = vpn::ValidateUsername(username)) {
    writeErr(w, 400, err.message());
    return;
  }
  // A blank VPN server is accepted and skips the check, whereas the certificate below goes to its
  // validator even when blank.
  if (!vpnServer.empty()) {
    if (auto err = vpn::ValidateServer(vpnServer)) {
      writeErr(w, 400, err.message());
      return;
    }
  }
  if (auto err = vpn::ValidateServerCert(serverCert)) {
    writeErr(w, 400, err.message());
    return;
  }

  config::Config old, next;
  {
    // 6-12: the configuration file and the stored password change together.
    std::lock_guard lock(api.configMu);
    // A file that cannot be read counts as what could be read of it.
    auto [loaded, lerr] = config::Load();
    (void)lerr;
    old = std::move(loaded);
    // A first-time setup has no old username, so it does not count as a change, and neither does
    // going from "Alice" to "alice".
    bool userChanged = !old.Username.empty() && !EqualFoldASCII(old.Username, username);
    // A new username with a blank password field means the stored password should follow the user.
    // With alice stored and bob submitted without a password, alice's entry is read here, written
    // under bob, and removed at the end.
    bool moving = userChanged && password.empty();
    std::string keep = password;
    if (moving) {
      auto [kept, kerr] = api.KeptPassword(old.Username);
      if (kerr) {
        writeErr(w, 400, "passwordNotMoved: " + kerr.message());
        return;
      }
      keep = kept;
    }
    // next is filled from scratch, not copied from old, so a setting this form does not carry
    // survives a save only if it is copied over here, as the two notification switches are.
    next.Corvel = corvel;
    next.Username = username;
    next.VpnServer = vpnServer;
    next.PbxServer = pbxServer;
    next.ServerCert = serverCert;
    next.NotifyChatOff = old.NotifyChatOff;
    next.NotifyCalendarOff = old.NotifyCalendarOff;
    // The moved password is written before the file. If this fails, the file still names the old
    // user, whose entry has not been touched.
    if (moving) {
      if (auto err = secret::Set(username, keep)) {
        writeErr(w, 500, "passwordNotMoved: " + err.message());
        return;
      }
    }
    if (auto err = config::Save(next)) {
      // Takes back the entry just written for the new name, since the file on disk still points at
      // the old one.
      if (moving) (void)secret::Delete(username);
      writeErr(w, 500, "could not save defaults: " + err.message());
      return;
    }
    if (!password.empty()) {
      if (auto err = secret::Set(username, password)) {
        writeErr(w, 500, "passwordNotStored: " + err.message());
        return;
      }
    }
    // The old entry goes last, once the file and any new password are in place; deleting it
    // earlier could leave a failed change with no password at all. A failure here is ignored.
    if (userChanged) (void)secret::Delete(old.Username);
  }

  // 13-15.
  api.SyncPhone();
  // Either a different server or a different username makes a different account. Other edits, such
  // as a new VPN server, do not.
  bool accountChanged = !EqualFoldASCII(old.CorvelAuthority(), next.CorvelAuthority()) ||
                        !EqualFoldASCII(old.Username, next.Username);
  if (accountChanged) {
    // The cast gives null when stickies is unset or does not implement StickyAccounts, and then
    // nothing is told. The thread holds its own shared pointer and copies of both strings, because
    // it may outlast this request.
    if (auto accounts = std::dynamic_pointer_cast<StickyAccounts>(api.stickies)) {
      std::thread([accounts, authority = next.CorvelAuthority(), user = next.Username] {
        accounts->AccountChanged(authority, user);
      }).detach();
    }
  }
  api.AccountTouched();
  writeJSON(w, 200, api.ConfigSnapshot(next));
}

// Tries a password against the server first and stores it only if accepted, so a mistyped one does
// not replace a working entry.
void handlePassword(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
  }
  std::string password;
  auto [body, berr] = r.ReadAll(kPasswordBody);
  Error derr = berr ? berr : JsonDecodeObject(body, [&](JsonReader& j) { j.Str("password", password); });
  if (derr || password.empty()) {
    writeErr(w, 400, "a password is required");
    return;
  }
  // The session must know the current address and username before Unlock, which is given only the
  // password.
  config::Config c = api.SyncPhone();
  if (c.CorvelAuthority().empty() || c.Username.empty()) {
    writeJSON(w, 409, Json{{"ok", false}, {"error", "notConfigured"}});
    return;
  }
  // Checked before signing in, so no attempt is spent on a password that could not be kept
  // afterwards.
  if (!secret::Available()) {
    writeJSON(w, 409, Json{{"ok", false}, {"error", "noKeyring"}});
    return;
  }
  // The limit derives from the request's own context, and cancel releases it as soon as Unlock
  // returns, whatever the outcome.
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(20));
  Error err = api.session->Unlock(ctx, password);
  cancel();
  if (err) {
    // The known refusals get a fixed code in the error field for the page to tell apart; anything
    // else is passed on as a 502 with its own message.
    if (Is(err, phone::ErrPasswordRefused)) writeJSON(w, 403, Json{{"ok", false}, {"error", "invalid"}});
    else if (Is(err, phone::ErrTooManyAttempts)) writeJSON(w, 429, Json{{"ok", false}, {"error", "tooManyAttempts"}});
    else if (Is(err, phone::ErrSignIn)) writeJSON(w, 409, Json{{"ok", false}, {"error", "signIn"}});
    else writeErr(w, 502, err.message());
    return;
  }
  {
    std::lock_guard lock(api.configMu);
    if (auto serr = secret::Set(c.Username, password)) {
      writeErr(w, 500, "passwordNotStored: " + serr.message());
      return;
    }
  }
  // The second sync hands the session the password that has just been stored; the first one ran
  // before it existed.
  api.SyncPhone();
  api.AccountTouched();
  writeJSON(w, 200, Json{{"ok", true}});
}

// Starts the VPN from saved settings: the request supplies only the otp value, and the rest comes
// from the file and the credential store.
void handleConnect(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
  }
  std::string otp;
  auto [body, berr] = r.ReadAll(kConfigBody);
  Error derr = berr ? berr : JsonDecodeObject(body, [&](JsonReader& j) { j.Str("otp", otp); });
  if (derr) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  // Unlike a settings GET, an unreadable file is an error here, because connecting needs real
  // values.
  auto [c, cerr] = config::Load();
  if (cerr) {
    writeErr(w, 500, "could not read configuration: " + cerr.message());
    return;
  }
  if (c.VPN().empty() || c.Username.empty()) {
    writeErr(w, 400, "not configured \u2014 set the server and credentials first");
    return;
  }
  auto [password, perr] = secret::Get(c.Username);
  if (perr) {
    // The lookup failed either way; asking whether a store exists at all decides whether saving
    // the credentials again would help the user.
    writeErr(w, 400, secret::Available() ? "no stored password \u2014 open settings and save your credentials"
                                         : "noKeyring: no credential store is available, so no password is stored");
    return;
  }
  if (!api.backend) {
    writeErr(w, 400, "the VPN service is not available");
    return;
  }
  vpn::Options opts;
  opts.Server = c.VPN();
  opts.Username = c.Username;
  opts.Password = password;
  opts.OTP = std::string(TrimSpace(otp));
  opts.ServerCert = c.ServerCert;
  if (auto err = api.backend->Connect(opts)) {
    writeErr(w, 400, err.message());
    return;
  }
  // The change went through; a state that cannot be read now shows as empty.
  auto [snap, serr] = api.backend->Snapshot();
  (void)serr;
  writeJSON(w, 202, vpn::ToJson(snap));
}

}  // namespace

// Each route is registered without a method, so the handlers check it themselves and answer 405.
// All three sit behind guards.Bearer, and a new route here needs the same wrapping.
void RegisterConfigRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  mux.Handle("/api/config", guards.Bearer(Bind(api, handleConfig)));
  mux.Handle("/api/password", guards.Bearer(Bind(api, handlePassword)));
  mux.Handle("/api/connect", guards.Bearer(Bind(api, handleConnect)));
}

}  // namespace quelt::server
