// Settings, the appliance connection and session, the refusal back-off and
// the PBX dial.
#include <cstdarg>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/config/config.h"
#include "internal/phone/session.h"

namespace quelt::phone {

const Error ErrNotConfigured = Error::New("phone server not configured");
const Error ErrNoCredentials = Error::New("no stored credentials");
const Error ErrRejected = Error::New("Corvel rejected the credentials");
const Error ErrNoSession = Error::New("Corvel answered without a session");
const Error ErrSignIn = Error::New("single sign-on: sign in in the browser");
const Error ErrWrongUser = Error::New("single sign-on: signed in as another user");
const Error ErrSSOOff = Error::New("single sign-on is not on for this appliance");
const Error ErrSSORefused = Error::New("single sign-on refused");
const Error ErrNoSignIn = Error::New("no sign-in in progress");
const Error ErrPasswordRefused = Error::New("the appliance refused the password");
const Error ErrTooManyAttempts = Error::New("too many wrong passwords: try again later");

namespace {

// For this long after a refusal, session() answers ErrRejected from memory and sends no login, so
// callers that poll do not repeat a wrong password against the appliance.
constexpr auto kBackoff = std::chrono::minutes(10);
constexpr auto kRequestTimeout = std::chrono::seconds(20);

// The lock and the log function are local statics, built on first use, so logging also works while
// other static objects are still being constructed.
std::mutex& logMu() {
  static std::mutex m;
  return m;
}
LogFunc& logFn() {
  static LogFunc f = LogToStderr;
  return f;
}

// Host and port of an authority; the host keeps no brackets.
void splitHostPort(std::string_view a, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  // For "[::1]:443" the closing bracket is at 4, so the host is "::1" and, with a colon at 5, the
  // port is "443". Without a closing bracket the whole text becomes the host and the port stays
  // empty.
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) {
      host = std::string(a);
      return;
    }
    host = std::string(a.substr(1, close - 1));
    if (close + 1 < a.size() && a[close + 1] == ':') port = std::string(a.substr(close + 2));
    return;
  }
  // Exactly one colon separates host and port, as in "pbx:5061". An unbracketed "::1" has several,
  // so it is taken whole as a host without a port.
  auto first = a.find(':');
  if (first != std::string_view::npos && first == a.rfind(':')) {
    host = std::string(a.substr(0, first));
    port = std::string(a.substr(first + 1));
    return;
  }
  host = std::string(a);
}

}  // namespace

void SetLog(LogFunc fn) {
  std::lock_guard<std::mutex> l(logMu());
  // An empty function puts the stderr log back, so the stored function is never empty and Logf can
  // call it unchecked.
  logFn() = fn ? std::move(fn) : LogFunc(LogToStderr);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = FormatV(fmt, ap);
  va_end(ap);
  // The function is copied under the lock and called after its release. Called inside, a log
  // function that itself used Logf or SetLog would deadlock.
  LogFunc f;
  {
    std::lock_guard<std::mutex> l(logMu());
    f = logFn();
  }
  f(msg);
}

std::string ServerName(std::string_view authority) {
  std::string host, port;
  splitHostPort(authority, host, port);
  return host;
}

std::string HostName(std::string_view authority) {
  std::string host = ServerName(authority);
  // A colon left after the split means an IPv6 address, which needs its brackets back:
  // "[::1]:8443" gives "[::1]".
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

std::string HeaderHost(std::string_view authority) {
  std::string host, port;
  splitHostPort(authority, host, port);
  // "pbx.example:443" becomes "pbx.example", while "pbx.example:8443" and an authority without a
  // port are returned unchanged.
  if (port == "443") return HostName(authority);
  return std::string(authority);
}

Session::Session() = default;
Session::~Session() = default;

void Session::SetPinCallbacks(PinFunc onCorvelPin, PinFunc onPBXPin) {
  std::lock_guard<std::mutex> l(mu_);
  onCorvelPin_ = std::move(onCorvelPin);
  onPBXPin_ = std::move(onPBXPin);
}

void Session::SetClock(NowFunc now) {
  std::lock_guard<std::mutex> l(mu_);
  now_ = std::move(now);
}

void Session::SetPathWatch(Duration every, SourceFunc sourceOf) {
  std::lock_guard<std::mutex> l(mu_);
  pathEvery_ = every;
  sourceOf_ = std::move(sourceOf);
}

// Takes mu_ itself, so it must not be called with mu_ held; such code reads now_ directly, as
// backoffLocked() does. The clock function runs outside the lock.
Clock::time_point Session::now() {
  NowFunc f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = now_;
  }
  return f ? f() : Clock::now();
}

void Session::Configure(std::string corvel, std::string username, std::string password, std::string corvelPin,
                       std::string pbx, std::string pbxPin) {
  Configure(Settings{std::move(corvel), std::move(username), std::move(password), std::move(corvelPin),
                     std::move(pbx), std::move(pbxPin)});
}

void Session::Configure(const Settings& s) {
  std::lock_guard<std::mutex> l(mu_);
  // Saving identical settings again keeps the client, its login and a running back-off. Before a
  // client exists there is none to keep, so the reset goes ahead.
  if (s == settings_ && http_) return;
  settings_ = s;
  resetLocked();
}

// Work in flight holds its own reference to the old client and finishes on it. It finds out that
// it is outdated by comparing that client, or its jar, with http_. The next connection() builds a
// new client from the current settings.
void Session::resetLocked() {
  loggedIn_ = false;
  rejected_ = false;
  unlockRefused_ = false;
  pending_.reset();
  http_.reset();
  corvel_.reset();
  pbx_.reset();
  stream_.reset();
  epoch_++;
}

std::string Session::PBXHost() {
  std::string pbx;
  {
    std::lock_guard<std::mutex> l(mu_);
    pbx = settings_.PBX;
  }
  return config::Authority(pbx, "443");
}

std::string Session::PBXDomain() {
  std::string host = PBXHost();
  if (host.empty()) return {};
  return HostName(host);
}

Error Session::backoffLocked() {
  if (!rejected_) return {};
  // mu_ is already held here, so now() would deadlock.
  Clock::time_point t = now_ ? now_() : Clock::now();
  // Refused at 12:00, a call at 12:09 still gets ErrRejected. At 12:10 the difference is no longer
  // below kBackoff, so the flag is cleared and a login may be tried again.
  if (t - rejectedAt_ < kBackoff) return ErrRejected;
  rejected_ = false;
  return {};
}

// Settings and back-off are checked before a client is built. The result carries a copy of the
// settings, so the caller can work without holding mu_.
Result<Session::Conn> Session::connection() {
  std::lock_guard<std::mutex> l(mu_);
  std::string authority = config::Authority(settings_.Corvel, "443");
  if (authority.empty()) return ErrNotConfigured;
  if (settings_.Username.empty()) return ErrNoCredentials;
  if (Error e = backoffLocked()) return e;
  if (!http_) {
    // The trust is built with the client and replaced only after a reset, so a changed pin takes
    // effect through Configure.
    corvel_ = std::make_shared<Trust>(settings_.CorvelPin, authority, onCorvelPin_);
    HttpOptions opts;
    opts.timeout = kRequestTimeout;
    http_ = HttpClient::New(corvel_, opts);
    loggedIn_ = false;
  }
  return Conn{http_, authority, config::CorvelBase(settings_.Corvel), settings_};
}

// Checks for a login twice, the second time under loginMu_, so that of several callers arriving
// together one logs in and the others find its session. Lock order is loginMu_, then mu_. mu_ is
// released during openSession(), so the network does not hold up the other methods.
Result<Session::Conn> Session::session(const Context& ctx) {
  auto [c, err] = connection();
  if (err) return err;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (loggedIn_ && http_ == c.http) return c;
  }
  std::lock_guard<std::mutex> login(loginMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    // The caller that held the login lock before may just have been refused; checking again keeps
    // this one from sending the same credentials.
    if (Error e = backoffLocked()) return e;
    // Settings may have changed while waiting: work on the current client.
    if (http_ != c.http) {
      // A reset has dropped the client and no connection() has built a new one yet.
      if (!http_) return ErrNotConfigured;
      c.http = http_;
      c.authority = config::Authority(settings_.Corvel, "443");
      c.base = config::CorvelBase(settings_.Corvel);
      c.settings = settings_;
    }
    if (loggedIn_) return c;
  }
  Error oerr = openSession(ctx, c);
  std::lock_guard<std::mutex> l(mu_);
  if (oerr) {
    // A refusal counts only for the settings it was made with.
    if (Is(oerr, ErrRejected) && http_ == c.http) {
      rejected_ = true;
      rejectedAt_ = now_ ? now_() : Clock::now();
    }
    return oerr;
  }
  // If the settings changed during the login, http_ is another client without this session, and
  // its flag must stay as it is.
  if (http_ == c.http) loggedIn_ = true;
  return c;
}

Result<Session::Conn> Session::streamSession(const Context& ctx) {
  auto [c, err] = session(ctx);
  if (err) return err;
  std::lock_guard<std::mutex> l(mu_);
  // The stream client is kept between calls and shares the cookie jar, and so the login, of the
  // normal one. A different jar shows that the normal client was replaced, so a new stream client
  // is derived from it.
  if (!stream_ || stream_->Jar() != c.http->Jar()) {
    stream_ = c.http->With(HttpOptions{});
  }
  c.http = stream_;
  return c;
}

void Session::markLoggedOut(const std::shared_ptr<HttpClient>& http) {
  std::lock_guard<std::mutex> l(mu_);
  // Jars are compared, not clients, because the stream client is a separate object on the same
  // jar. A late 401 from a client dropped by a reset has another jar and leaves the new login
  // alone.
  if (http_ && http && http_->Jar() == http->Jar()) loggedIn_ = false;
}

uint64_t Session::Epoch() {
  std::lock_guard<std::mutex> l(mu_);
  return epoch_;
}

bool Session::loggedIn() {
  std::lock_guard<std::mutex> l(mu_);
  return loggedIn_;
}

std::shared_ptr<Trust> Session::corvelTrust() {
  std::lock_guard<std::mutex> l(mu_);
  return corvel_;
}

std::shared_ptr<Trust> Session::pbxTrust() {
  std::lock_guard<std::mutex> l(mu_);
  return pbx_;
}

Result<Dialed> Session::DialTLS(const Context& ctx) {
  // Only the error matters here: the PBX is not dialled unless the appliance session stands.
  if (auto [c, err] = session(ctx); err) return err;
  std::shared_ptr<Trust> trust;
  std::string authority;
  {
    std::lock_guard<std::mutex> l(mu_);
    authority = config::Authority(settings_.PBX, "443");
    // Built at the first dial and kept until the next reset, so later dials share one trust
    // object.
    if (!authority.empty() && !pbx_) pbx_ = std::make_shared<Trust>(settings_.PBXPin, authority, onPBXPin_);
    trust = pbx_;
  }
  if (authority.empty()) return ErrNotConfigured;
  auto [conn, err] = TLSConn::Dial(ctx, authority, trust);
  if (err) return err;
  return Dialed{std::move(conn), authority};
}

void Session::watchPath(const Context& ctx, const TLSConn& conn, const std::function<void()>& close) {
  watchPathAddrs(ctx, conn.LocalIP(), conn.RemoteIP(), close);
}

void Session::watchPathAddrs(const Context& ctx, const std::string& localIP, const std::string& remoteIP,
                            const std::function<void()>& close) {
  // Without both addresses there is nothing to compare, so the watch ends at once and leaves the
  // connection open.
  if (localIP.empty() || remoteIP.empty()) return;
  Duration every;
  SourceFunc sourceOf;
  {
    std::lock_guard<std::mutex> l(mu_);
    every = pathEvery_ > Duration::zero() ? pathEvery_ : std::chrono::seconds(2);
    sourceOf = sourceOf_ ? sourceOf_ : SourceFunc(SystemSourceOf);
  }
  // The first check comes after one full period. When the context ends, the loop stops without
  // calling close.
  while (!ctx.WaitFor(every)) {
    auto [src, err] = sourceOf(remoteIP);
    if (!err && src == localIP) continue;
    // The check is repeated each period, so a change seen during a call closes the connection on
    // the first round after the call, if it still holds then.
    if (inCall_.load()) continue;  // a call in progress is never cut
    if (err) {
      Logf("phone: the PBX at %s cannot be reached from here any more (%s); closing the connection made from %s",
           remoteIP.c_str(), err.c_str(), localIP.c_str());
    } else {
      Logf("phone: the path to the PBX at %s now leaves from %s, not %s; reopening the connection on it",
           remoteIP.c_str(), src.c_str(), localIP.c_str());
    }
    close();
    return;
  }
}

}  // namespace quelt::phone
