// The sim's state, its dispatcher (faults, request log, routing, session
// guard) and the public switches.
#include <algorithm>
#include <ctime>
#include <thread>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

using Clock = std::chrono::steady_clock;

// ---- small helpers ---------------------------------------------------------

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit; unescape relies on the -1 to leave
// malformed escapes alone.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding in one pass: "a%2Bb+c" becomes "a+b c". A "%" without two hex digits after
// it is kept literally, so "50%" and "%zz" come through unchanged instead of failing.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexVal(s[i + 1]) >= 0 && hexVal(s[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, the character "+". The two digits are then skipped, so
      // a decoded "%" cannot start another escape.
      out += char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in "a=1&b=2" (decoded), or nullopt.
std::optional<std::string> formValue(std::string_view raw, std::string_view key) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    // Without another "&" the rest becomes empty, which ends the loop; npos + 1 would wrap to 0
    // and read the same pair again.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    // A bare key, as in "a&b=2", counts as present with an empty value; nullopt is kept for a key
    // that does not occur. HasQuery depends on that difference.
    if (k == key) return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // below must give an index from 0 to 15. The byte 0x2F becomes "%2F".
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keeps the order of the pairs and every duplicate key, where formValue stops at the first match.
// Empty pieces, as in "a=1&&b=2", are dropped, and a key without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQueryPairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(unescape(pair.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
  }
  return out;
}

// The first header of that name wins, compared without regard to case. An absent header and an
// empty one both give an empty string.
std::string Req::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return {};
}
std::string Req::Query(std::string_view key) const { return formValue(rawQuery, key).value_or(""); }
bool Req::HasQuery(std::string_view key) const { return formValue(rawQuery, key).has_value(); }
std::string Req::Form(std::string_view key) const { return formValue(body, key).value_or(""); }
// Looks through every Cookie header, splitting each at ";" and trimming the parts. Unlike the
// header name, the cookie name is compared exactly, and the value is returned without decoding.
std::string Req::Cookie(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (!EqualFoldASCII(k, "cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return {};
}

// Replaces the first header of that name in place, keeping its position and spelling, or appends a
// new one. AddHeader appends without looking, for names that may occur more than once.
void Resp::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}
void Resp::AddHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
// Headers set earlier stay, apart from the two replaced here. The dispatcher uses this to set
// Allow or WWW-Authenticate before it calls SendError.
void Resp::SendJson(int st, const Json& j) {
  status = st;
  SetHeader("Content-Type", "application/json; charset=utf-8");
  SetHeader("Cache-Control", "no-store");
  body = JsonDump(j);
}
void Resp::SendError(int st, const std::string& word) { SendJson(st, Json{{"error", word}}); }
void Resp::SendHtml(int st, std::string html) {
  status = st;
  SetHeader("Content-Type", "text/html; charset=utf-8");
  SetHeader("Cache-Control", "no-store");
  SetHeader("X-Content-Type-Options", "nosniff");
  SetHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  body = std::move(html);
}
void Resp::Redirect(const std::string& location, int st) {
  status = st;
  SetHeader("Location", location);
  SetHeader("Cache-Control", "no-store");
  body.clear();
}

// The argument counts random bytes, not characters: 12 bytes come out as 16 characters of URL-safe
// Base64.
std::string RandomToken(size_t bytes) {
  auto [b, err] = RandomBytes(bytes);
  if (err) abort();  // no randomness: nothing safe can be handed out
  return Base64URLEncode(b);
}

// The form under which accounts are keyed: " Demo " and "demo" name the same account. Code that
// touches the accounts map directly must convert the name first.
std::string LowerUser(std::string_view user) { return ToLowerASCII(TrimSpace(user)); }

std::string IsoUTC(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  // The _r form writes to a local struct; plain gmtime shares one buffer between threads, and
  // requests may be formatting dates at the same time.
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads the fields from left to right, with i marking how much is used up. Without an offset the
// time is taken as UTC, and fractions of a second are skipped. On failure *out is left untouched.
bool ParseIso(std::string_view s, std::chrono::system_clock::time_point* out) {
  // YYYY-MM-DD, optionally followed by THH:MM[:SS[.fff]] and Z or +HH:MM.
  int Y, M, D, h = 0, m = 0, sec = 0;
  std::string str(s);
  int n = 0;
  // The %n stores how many characters were read and is not counted in the result, hence the
  // comparison with 3. For "2024-05-01T10:30:05" n is 10, the index of the "T".
  if (sscanf(str.c_str(), "%4d-%2d-%2d%n", &Y, &M, &D, &n) != 3) return false;
  size_t i = size_t(n);
  long offset = 0;
  if (i < str.size() && (str[i] == 'T' || str[i] == ' ')) {
    int k = 0;
    if (sscanf(str.c_str() + i + 1, "%2d:%2d%n", &h, &m, &k) != 2) return false;
    // One for the separator plus the k characters of the time: with "T10:30" at index 10, i
    // becomes 10 + 1 + 5 = 16, where the seconds or the zone would start.
    i += 1 + size_t(k);
    if (i < str.size() && str[i] == ':') {
      if (sscanf(str.c_str() + i + 1, "%2d%n", &sec, &k) != 1) return false;
      i += 1 + size_t(k);
    }
    if (i < str.size() && str[i] == '.') {
      i++;
      while (i < str.size() && isdigit(static_cast<unsigned char>(str[i]))) i++;
    }
    if (i < str.size() && (str[i] == '+' || str[i] == '-')) {
      int oh = 0, om = 0;
      if (sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) < 1) return false;
      // The offset is subtracted at the end, since local time runs ahead of UTC by it: 10:00 at
      // "+02:00" gives 7200 seconds and so 08:00 UTC.
      offset = (oh * 3600L + om * 60L) * (str[i] == '-' ? -1 : 1);
    }
  }
  struct tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the time zone of the machine.
  time_t t = timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(t - offset);
  return true;
}

// Returns a pointer into the map, or null for an unknown user. It takes no lock itself: callers
// hold mu for the call and for as long as they use the pointer.
Account* Sim::State::account(const std::string& user) {
  auto it = accounts.find(LowerUser(user));
  return it == accounts.end() ? nullptr : &it->second;
}

namespace {

Json defaultFeatures() {
  return Json{{"vpn", true},   {"phone", true}, {"groupware", true}, {"cofra", true},
              {"drive", true}, {"notes", true}, {"tasks", true}};
}

// Builds an account with demo data. The index picks the extension: 0 gives "201" to the account
// made in Start, and the first one added afterwards gets "202".
Account newAccount(const std::string& user, const std::string& password, const std::string& displayName,
                   int index) {
  Account a;
  a.user = user;
  a.password = password;
  a.displayName = displayName.empty() ? user : displayName;
  a.features = defaultFeatures();
  a.softphone = Json{{"configured", true},
                     {"extension", std::to_string(201 + index)},
                     {"password", RandomToken(12)},
                     {"displayName", a.displayName},
                     {"iceServers", Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}})}};
  a.prefs = Json{{"blf", Json::array({Json{{"kind", "extension"}, {"number", "202"}, {"label", "Anna Ferri"}},
                                      Json{{"kind", "extension"}, {"number", "203"}, {"label", "Marco Bellini"}},
                                      Json{{"kind", "extension"}, {"number", "210"}, {"label", "Reception"}},
                                      Json{{"kind", "code"}, {"number", "*8"}, {"label", "Pickup"}}})}};
  auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  using std::chrono::minutes;
  // The calls run from newest to oldest and are dated relative to now, so the list looks recent
  // whenever the account is made.
  a.history = Json::array({
      Json{{"direction", "in"}, {"answered", true}, {"peer", "202"}, {"date", IsoUTC(now - minutes(42))}, {"seconds", 184}},
      Json{{"direction", "out"}, {"answered", true}, {"peer", "+390212345678"}, {"date", IsoUTC(now - hours(3))}, {"seconds", 62}},
      Json{{"direction", "in"}, {"answered", false}, {"peer", "203"}, {"date", IsoUTC(now - hours(5))}, {"seconds", 0}},
      Json{{"direction", "out"}, {"answered", false}, {"peer", "210"}, {"date", IsoUTC(now - hours(26))}, {"seconds", 0}},
      Json{{"direction", "in"}, {"answered", true}, {"peer", "+441632960123"}, {"date", IsoUTC(now - hours(49))}, {"seconds", 731}},
  });
  return a;
}

// The path below the base path, or empty when outside it.
std::string relPath(const std::string& base, const std::string& path) {
  // With the base "/corvel", "/corvel" gives "/" and "/corvel/login" gives "/login", while
  // "/corvelx" gives an empty string because the character after the base has to be "/".
  if (base.empty()) return path;
  if (path == base) return "/";
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
    return path.substr(base.size());
  return {};
}

// The list is separated by commas without spaces, as in "GET,POST", and compared exactly. An empty
// list allows every method, and GET brings HEAD with it.
bool methodAllowed(const std::string& methods, const std::string& m) {
  if (methods.empty()) return true;
  std::string_view rest = methods;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == m || (m == "HEAD" && rest.substr(0, comma) == "GET")) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

// An exact route beats any prefix route, whatever their order; among prefixes the longest wins,
// and of two equally long ones the first registered. The pointer refers into the vector, so no
// route may be added while requests are served.
const Route* findRoute(const std::vector<Route>& routes, const std::string& rel) {
  const Route* best = nullptr;
  for (auto& r : routes) {
    if (!r.prefix && r.path == rel) return &r;
    if (r.prefix && rel.compare(0, r.path.size(), r.path) == 0 && (!best || r.path.size() > best->path.size()))
      best = &r;
  }
  return best;
}

constexpr auto kSessionLife = std::chrono::hours(12);
// On reaching this size the log drops its older half in one go, so the costly shift of the vector
// happens once in 10,000 requests rather than at each one.
constexpr size_t kLogKeep = 20000;

// Takes one request through logging, fault matching, routing, the method and origin checks, the
// session guard and the handler. Every way out must call finish, which records the status and
// writes the log lines.
void dispatch(Sim::State& st, Req& req, Resp& resp) {
  req.rel = relPath(st.opts.basePath, req.path);
  uint64_t logSeq;
  std::optional<Sim::Fault> fault;
  {
    std::lock_guard lock(st.mu);
    Sim::Logged l;
    l.method = req.method;
    l.path = req.path;
    l.query = req.rawQuery;
    l.headers = req.headers;
    l.body = req.body;
    // A long-running sim keeps the most recent requests only.
    if (st.logged.size() >= kLogKeep) {
      st.logged.erase(st.logged.begin(), st.logged.begin() + kLogKeep / 2);
      st.loggedBase += kLogKeep / 2;
    }
    st.logged.push_back(std::move(l));
    // A sequence number that stays valid when old entries go. With 20,000 entries and base 0, the
    // trim leaves 10,000 and base 10,000; after the push this is 10,000 + 10,001 - 1 = 20,000, one
    // above the previous request's 19,999.
    logSeq = st.loggedBase + st.logged.size() - 1;
    // A path outside the base path is matched as sent, so a fault can be set for it too.
    const std::string& key = req.rel.empty() ? req.path : req.rel;
    std::map<std::string, Sim::Fault>::iterator best = st.faults.end();
    for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
      if (key.compare(0, it->first.size(), it->first) == 0 &&
          (best == st.faults.end() || it->first.size() > best->first.size()))
        best = it;
    }
    if (best != st.faults.end()) {
      // Copied, because the entry may be erased on the next line and the fault is used after the
      // lock is released.
      fault = best->second;
      // With times 2 the first match leaves 1 and the second reaches 0 and removes the entry,
      // though its copy still applies to that request. A negative count is not touched, so the
      // fault stays.
      if (best->second.times > 0 && --best->second.times == 0) st.faults.erase(best);
    }
  }

  auto finish = [&] {
    // Applied only here because the handler's error path replaces resp as a whole, which would
    // lose a flag set earlier.
    if (fault && fault->cutBody) resp.cutBody = true;
    std::function<void(const std::string&)> log;
    {
      std::lock_guard lock(st.mu);
      // The entry may have been trimmed or cleared while the request ran. The number is checked
      // against the range still held, so a late answer cannot write into another request's entry.
      if (logSeq >= st.loggedBase && logSeq - st.loggedBase < st.logged.size())
        st.logged[logSeq - st.loggedBase].status = resp.cutBody ? 0 : resp.status;
      // Copied under the lock but called after it is released, so a callback may itself call
      // methods that lock mu, such as Requests.
      log = st.opts.log;
    }
    if (log) log(Format("sim: %s %s %d%s", req.method.c_str(), req.path.c_str(), resp.status, resp.cutBody ? " (cut)" : ""));
    if (st.opts.requestLog) {
      std::string range = req.Header("Range");
      // A body's announced length, for counting what a client sent.
      std::string length = req.Header("Content-Length");
      st.opts.requestLog(Format("%s %s%s%s %s %d%s%s", req.method.c_str(), req.path.c_str(), req.rawQuery.empty() ? "" : "?",
                                req.rawQuery.c_str(), range.empty() ? "-" : range.c_str(), resp.cutBody ? 0 : resp.status,
                                length.empty() ? "" : " ", length.c_str()));
    }
  };

  if (fault && fault->delayMs > 0) {
    std::unique_lock lock(st.mu);
    // Waiting releases mu, so other requests go on during the delay, and the destructor can end it
    // early through stopping. A fault with only a delay then continues to the normal answer.
    st.stopCv.wait_for(lock, std::chrono::milliseconds(fault->delayMs), [&] { return st.stopping; });
  }
  // Answered before routing and the guard, so it also applies to unknown paths and to requests
  // without a session.
  if (fault && fault->status != 0) {
    resp.SendJson(fault->status, Json{{"error", "fault"}, {"message", "fault injected by corvel-sim"}});
    return finish();
  }

  const Route* route = req.rel.empty() ? nullptr : findRoute(st.routes, req.rel);
  if (!route) {
    resp.SendError(404, "notFound");
    return finish();
  }
  if (!methodAllowed(route->methods, req.method)) {
    resp.SetHeader("Allow", route->methods);
    resp.SendError(405, "methodNotAllowed");
    return finish();
  }
  // A state-changing request from a page of another origin is refused.
  std::string origin = req.Header("Origin");
  if (req.method != "GET" && req.method != "HEAD" && !origin.empty() && origin != "https://" + req.Header("Host")) {
    resp.SendError(403, "badOrigin");
    return finish();
  }

  Call call{st, req, resp, {}, {}};
  if (route->guard != Guard::None) {
    std::string id = req.Cookie(st.cookieName());
    bool redirect;
    {
      std::lock_guard lock(st.mu);
      auto it = id.empty() ? st.sessions.end() : st.sessions.find(id);
      // The age counts from the session's creation, and this check does not extend it. An expired
      // session is removed when its cookie is next presented.
      if (it != st.sessions.end() && Clock::now() - it->second.created > kSessionLife) {
        st.sessions.erase(it);
        it = st.sessions.end();
      }
      // A session counts only while its account exists. User and id are copied into the call, so
      // the handler needs no reference into the session map.
      if (it != st.sessions.end() && st.account(it->second.user)) {
        call.user = it->second.user;
        call.sessionId = id;
      }
      redirect = st.redirectWithoutSession;
    }
    if (call.user.empty()) {
      // Page routes lead to the login form in any case; other guarded routes do so only when the
      // redirect switch is set, and answer 401 otherwise.
      if (route->guard == Guard::Page || redirect) {
        resp.Redirect(st.opts.basePath + "/login");
      } else {
        resp.SetHeader("WWW-Authenticate", "Cookie realm=\"Corvel\"");
        resp.SendError(401, "unauthorized");
      }
      return finish();
    }
  }
  // The handler runs without mu held and has to lock it itself for shared state. If it throws, the
  // half-built answer is discarded and a 400 takes its place.
  try {
    route->handler(call);
  } catch (const std::exception& e) {
    // JSON of an unexpected shape reaches a typed read; it is the caller's fault.
    resp = Resp{};
    resp.SendJson(400, Json{{"error", "badRequest"}, {"message", e.what()}});
  }
  finish();
}

}  // namespace

// ---- Sim -------------------------------------------------------------------

Result<std::unique_ptr<Sim>> Sim::Start(Options opts) {
  // Brings the base path to the form relPath expects, with a leading slash and no trailing one:
  // "corvel/" becomes "/corvel", and "/" becomes empty, meaning no base path.
  if (!opts.basePath.empty()) {
    if (opts.basePath.front() != '/') opts.basePath = "/" + opts.basePath;
    while (!opts.basePath.empty() && opts.basePath.back() == '/') opts.basePath.pop_back();
  }
  if (opts.user.empty()) return Error::New("corvel-sim: a user name is needed");
  if (opts.password.empty()) opts.password = RandomToken(12);

  auto st = std::make_shared<State>();
  st->sso = opts.sso;
  st->opts = opts;
  st->accounts[LowerUser(opts.user)] = newAccount(opts.user, opts.password, opts.displayName, 0);

  // The CA is made even when the first leaf is self-signed, so that RotateCertificate can issue
  // from it later.
  auto [ca, caErr] = MakeCA();
  if (caErr) return caErr;
  st->ca = ca;
  std::vector<std::string> hosts{"127.0.0.1", "localhost", "::1"};
  if (std::find(hosts.begin(), hosts.end(), opts.host) == hosts.end()) hosts.insert(hosts.begin(), opts.host);
  auto [leaf, leafErr] = MakeLeaf(hosts, opts.useCA ? &st->ca : nullptr);
  if (leafErr) return leafErr;
  st->leaf = leaf;

  // All routes have to be in place before Listen: from then on dispatch reads the vector without a
  // lock.
  AddCoreRoutes(*st);
  AddGroupwareRoutes(*st);
  AddVaultRoutes(*st);
  if (auto e = AddFilesRoutes(*st)) return e;
  AddChatRoutes(*st);
  AddUpdateRoutes(*st);

  // The callbacks hold a plain pointer because the state owns the server; a shared_ptr in them
  // would form a cycle and keep both alive. The destructor stops the server before it lets go of
  // the state.
  State* raw = st.get();
  // Tells the server from the path alone whether the matching route wants its body streamed. It
  // uses the same lookup as dispatch, so both settle on the same route.
  auto streams = [raw](const Req& q) {
    std::string rel = relPath(raw->opts.basePath, q.path);
    const Route* r = rel.empty() ? nullptr : findRoute(raw->routes, rel);
    return r && r->streamBody;
  };
  auto [server, err] =
      TlsServer::Listen(opts.host, opts.port, [raw](Req& q, Resp& r) { dispatch(*raw, q, r); }, streams);
  if (err) return err;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  // The port is asked from the server, since opts.port may be 0 for any free one.
  st->baseURL = "https://" + host + ":" + std::to_string(server->Port()) + opts.basePath;
  if (auto e = server->SetIdentity(st->leaf.certPEM, st->leaf.keyPEM)) return e;
  st->server = std::move(server);
  if (opts.pbx) {
    if (auto e = StartPBX(*st)) return e;
  }

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Sim> sim(new Sim());
  sim->st_ = st;
  return sim;
}

// Requests held in a fault's delay are woken first, so that stopping the server need not wait for
// them. The flag is set under mu; otherwise a waiter could test it just before the change and miss
// the notification.
Sim::~Sim() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
  }
  st_->stopCv.notify_all();
  StopPBX(*st_);
  if (st_->server) st_->server->Stop();
}

std::string Sim::Addr() const {
  std::string host = st_->opts.host.find(':') != std::string::npos ? "[" + st_->opts.host + "]" : st_->opts.host;
  return host + ":" + std::to_string(st_->server->Port());
}
uint16_t Sim::Port() const { return st_->server->Port(); }
std::string Sim::BaseURL() const { return st_->baseURL; }
std::string Sim::BasePath() const { return st_->opts.basePath; }
std::string Sim::User() const { return st_->opts.user; }
std::string Sim::Password() const {
  std::lock_guard lock(st_->mu);
  // Read from the account rather than from the options, which keep the starting password after
  // SetPassword.
  auto* a = st_->account(st_->opts.user);
  return a ? a->password : "";
}

std::string Sim::CACertPEM() const {
  std::lock_guard lock(st_->mu);
  return st_->ca.certPEM;
}
std::string Sim::LeafCertPEM() const {
  std::lock_guard lock(st_->mu);
  return st_->leaf.certPEM;
}
std::string Sim::LeafFingerprint() const {
  std::lock_guard lock(st_->mu);
  return st_->leaf.fingerprint;
}

// The order matters: the new identity is installed before connections are dropped, so a client
// that reconnects at once meets the new leaf. The CA is copied so that the certificate is made
// without holding mu.
void Sim::RotateCertificate(bool useCA) {
  std::vector<std::string> hosts{"127.0.0.1", "localhost", "::1"};
  if (std::find(hosts.begin(), hosts.end(), st_->opts.host) == hosts.end()) hosts.insert(hosts.begin(), st_->opts.host);
  KeyCert ca;
  {
    std::lock_guard lock(st_->mu);
    ca = st_->ca;
  }
  auto [leaf, err] = MakeLeaf(hosts, useCA ? &ca : nullptr);
  if (err) abort();  // the test cannot go on without a certificate
  if (auto e = st_->server->SetIdentity(leaf.certPEM, leaf.keyPEM)) abort();
  {
    std::lock_guard lock(st_->mu);
    st_->leaf = leaf;
  }
  st_->server->DropConnections();
}

void Sim::DropConnections() { st_->server->DropConnections(); }

void Sim::SetFault(const std::string& pathPrefix, Fault f) {
  std::lock_guard lock(st_->mu);
  // A zero must not be stored: dispatch counts down only positive values, so such a fault would
  // apply to every match and stay.
  if (f.times == 0) {
    st_->faults.erase(pathPrefix);
    return;
  }
  st_->faults[pathPrefix] = f;
}
void Sim::ClearFaults() {
  std::lock_guard lock(st_->mu);
  st_->faults.clear();
}

// Returns a copy, so later requests do not change it. A request still being answered appears with
// status 0.
std::vector<Sim::Logged> Sim::Requests() const {
  std::lock_guard lock(st_->mu);
  return st_->logged;
}
std::vector<Sim::Logged> Sim::RequestsTo(const std::string& prefix) const {
  std::lock_guard lock(st_->mu);
  std::vector<Logged> out;
  for (auto& l : st_->logged) {
    // The log holds full paths, so the base path is taken off again here; requests outside it are
    // left out.
    std::string rel = relPath(st_->opts.basePath, l.path);
    if (!rel.empty() && rel.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}
void Sim::ClearRequests() {
  std::lock_guard lock(st_->mu);
  // The base moves on by the number removed, so sequence numbers are not reused and requests still
  // running find their entry gone.
  st_->loggedBase += st_->logged.size();
  st_->logged.clear();
}

void Sim::AddUser(const std::string& user, const std::string& password, const std::string& displayName) {
  std::lock_guard lock(st_->mu);
  // Taken before the insertion, so it equals the number of existing accounts. Adding a known user
  // replaces the whole account, with features, softphone and history back at their defaults.
  int index = int(st_->accounts.size());
  st_->accounts[LowerUser(user)] = newAccount(user, password, displayName, index);
}
// An unknown user is ignored without an error. Sessions and refresh tokens already given out are
// left as they are.
void Sim::SetPassword(const std::string& user, const std::string& password) {
  std::lock_guard lock(st_->mu);
  if (auto* a = st_->account(user)) {
    a->password = password;
    a->failedUnlocks = 0;
  }
}
// Replaces the whole object rather than merging, so keys left out of it are gone from the account.
void Sim::SetFeatures(const std::string& user, Json features) {
  std::lock_guard lock(st_->mu);
  if (auto* a = st_->account(user)) a->features = std::move(features);
}
void Sim::SetSoftphone(const std::string& user, Json account) {
  std::lock_guard lock(st_->mu);
  if (auto* a = st_->account(user)) a->softphone = std::move(account);
}

void Sim::ExpireSessions() {
  std::lock_guard lock(st_->mu);
  st_->sessions.clear();
}
int Sim::LiveSessions() const {
  std::lock_guard lock(st_->mu);
  return int(st_->sessions.size());
}
void Sim::SetRedirectWithoutSession(bool redirect) {
  std::lock_guard lock(st_->mu);
  st_->redirectWithoutSession = redirect;
}
void Sim::SetUnlockOutcome(const std::string& outcome) {
  std::lock_guard lock(st_->mu);
  st_->unlockOutcome = outcome;
  for (auto& [k, a] : st_->accounts) a.failedUnlocks = 0;  // a new round of attempts
}
int Sim::Unlocks() const {
  std::lock_guard lock(st_->mu);
  return st_->unlocks;
}
void Sim::SetSSO(bool enabled) {
  std::lock_guard lock(st_->mu);
  st_->sso = enabled;
}
void Sim::SetExchangeError(const std::string& code) {
  std::lock_guard lock(st_->mu);
  st_->exchangeError = code;
}
void Sim::SetRotateRefreshTokens(bool rotate) {
  std::lock_guard lock(st_->mu);
  st_->rotateRefresh = rotate;
}
// The token is stored under the normalised user name; whether such an account exists is not
// checked here.
std::string Sim::IssueRefreshToken(const std::string& user) {
  std::string token = RandomToken(32);
  std::lock_guard lock(st_->mu);
  st_->refreshTokens[token] = LowerUser(user);
  return token;
}
void Sim::RevokeRefreshTokens() {
  std::lock_guard lock(st_->mu);
  st_->refreshTokens.clear();
}

}  // namespace quelt::corvelsim
