/*
 * Turns the one address a user types into the servers the client talks to, and loads and saves the
 * settings file. An address is first stripped of scheme and trailing slashes, then split into host
 * part and base path, and the authority, gateway and PBX are derived from those pieces. Loading
 * runs decode, then migration, which rewrites older settings into today's fields; saving writes
 * today's fields alone. Values typed by the user as overrides win over derived ones, and derived
 * ones are computed on each call instead of being stored.
 */
#include "internal/config/config.h"

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/system.h"

namespace quelt::config {

using namespace detail;

namespace {

// The file is a few hundred bytes; refuse to pull something huge into memory.
constexpr size_t kMaxFile = 4 << 20;

std::string trim(std::string_view s) { return std::string(TrimSpace(s)); }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

}  // namespace

// ---- address rules ----

namespace detail {

std::string trimAddr(std::string_view address) {
  std::string s = trim(address);
  if (hasPrefixFold(s, "https://")) s.erase(0, 8);
  else if (hasPrefixFold(s, "http://")) s.erase(0, 7);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return trim(s);
}

std::pair<std::string, std::string> splitBase(std::string_view address) {
  std::string s = trimAddr(address);
  size_t slash = s.find('/');
  if (slash == std::string::npos) return {s, ""};
  std::string host = trim(std::string_view(s).substr(0, slash));
  std::string rest = s.substr(slash);
  if (size_t cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
  rest = trim(rest);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest == "/") return {host, ""};
  return {host, rest};
}

// The usual host:port rule: the last colon separates the port; a host with
// a colon must be bracketed; "host:" splits with an empty port.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "[::1]" alone, "[::1]x:1", "[::1]:1:2"
    h = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hp.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
  }
  // The searches start behind the brackets already accepted, so a stray or second bracket is
  // refused. With no bracketed host both start at 0 and no bracket may appear.
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(hp.substr(i + 1));
  return true;
}

// Brackets are removed before they are added, so "::1" and "[::1]" both give "[::1]:443" and never
// a doubled pair.
std::string joinPort(std::string host, const std::string& port) {
  host = stripBrackets(std::move(host));
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string bracket(std::string host) {
  host = stripBrackets(std::move(host));
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

// The host without its port, bracketed when it is IPv6: "[::1]:8443/x" and "::1" both give
// "[::1]". The bare form works because splitHostPort refuses it and the whole text is kept.
std::string hostOf(std::string_view address) {
  std::string h = splitBase(address).first;
  std::string host, port;
  if (splitHostPort(h, host, port)) h = host;
  h = stripBrackets(std::move(h));
  if (h.empty()) return "";
  return bracket(h);
}

bool isDottedQuad(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view p = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool isIPLiteral(std::string host) {
  host = stripBrackets(std::move(host));
  if (host.empty()) return false;
  // A colon alone decides for IPv6, so a host still carrying its port would count as an address;
  // baseDomain's callers here pass what hostOf returned, with the port removed.
  if (host.find(':') != std::string::npos) return true;
  if (isDottedQuad(host)) return true;
  return ParseIP(host).has_value();
}

std::string baseDomain(const std::string& host) {
  if (host.empty() || isIPLiteral(host) || host.find('.') == std::string::npos) return "";
  return host;
}

std::string legacyDerivePBX(const std::string& corvel) {
  std::string b = baseDomain(hostOf(corvel));
  return b.empty() ? "" : "pbx." + b;
}

std::string legacyDeriveCorvel(std::string_view server) {
  std::string s = trim(server);
  if (s.empty()) return "";
  std::string host, port;
  if (splitHostPort(s, host, port)) s = host;
  if (s.size() > 3 && s.compare(0, 4, "vpn.") == 0) {
    std::string rest = s.substr(4);
    // Something dotted must remain: "vpn.example.com:443" gives "example.com", but "vpn.local"
    // stays whole.
    if (!rest.empty() && rest.find('.') != std::string::npos) return rest;
  }
  return s;
}

}  // namespace detail

std::string Authority(const std::string& address, const std::string& defaultPort) {
  std::string h = splitBase(address).first;
  if (h.empty()) return "";
  std::string host, port;
  if (splitHostPort(h, host, port)) {
    if (stripBrackets(host).empty()) return "";
    // A typed port is kept with the text as it stands. An empty one, as in "host:", falls through
    // to the default port.
    if (!port.empty()) return h;
    h = host;
  }
  h = stripBrackets(std::move(h));
  if (h.empty()) return "";
  return joinPort(h, defaultPort);
}

std::string CorvelBase(const std::string& address) {
  // Without a usable host there is no base either, so the default path is never handed out for an
  // empty address.
  if (Authority(address, "443").empty()) return "";
  std::string base = splitBase(address).second;
  return base.empty() ? "/quelt" : base;
}

std::string DeriveVPN(const std::string& address) {
  std::string h = hostOf(address);
  if (!baseDomain(h).empty()) return "vpn." + h;
  return h;
}

std::string DerivePBX(const std::string& address) {
  std::string h = hostOf(address);
  if (h.empty()) return "";
  if (!baseDomain(h).empty()) return h;
  return Authority(address, "443");
}

// ---- Config ----

std::string Config::CorvelAuthority() const { return Authority(Corvel, "443"); }
// Qualified because the member's own name hides the free function.
std::string Config::CorvelBase() const { return config::CorvelBase(Corvel); }
std::string Config::VPN() const {
  // An override of nothing but spaces counts as unset.
  std::string v = trim(VpnServer);
  return v.empty() ? DeriveVPN(Corvel) : v;
}
std::string Config::PBX() const {
  std::string p = trim(PbxServer);
  return p.empty() ? DerivePBX(Corvel) : p;
}
// Passing the result through Authority gives an override without a port the default 443 and strips
// a typed scheme or path.
std::string Config::PBXAuthority() const { return Authority(PBX(), "443"); }
bool Config::TrustRecorded() const { return !TrimSpace(CorvelCert).empty() && !TrimSpace(PbxCert).empty(); }

// The key names must match those in Decode. The older keys "server", "phoneServer", "phoneCert"
// and "notifyOff" are read there but not written here, so a save leaves them out.
Json ToJson(const Config& c) {
  Json j = Json::object();
  j["corvel"] = c.Corvel;
  j["username"] = c.Username;
  JsonSetOmitEmpty(j, "vpnServer", c.VpnServer);
  JsonSetOmitEmpty(j, "pbxServer", c.PbxServer);
  JsonSetOmitEmpty(j, "serverCert", c.ServerCert);
  JsonSetOmitEmpty(j, "corvelCert", c.CorvelCert);
  JsonSetOmitEmpty(j, "pbxSvcCert", c.PbxCert);
  JsonSetOmitEmpty(j, "notifyChatOff", c.NotifyChatOff);
  JsonSetOmitEmpty(j, "notifyCalendarOff", c.NotifyCalendarOff);
  return j;
}

namespace detail {

// An error comes with the settings read so far, so the caller gets both. Empty settings accompany
// text that does not parse; the text "null" gives empty settings without an error.
Result<Stored> Decode(std::string_view text) {
  Stored s;
  auto [j, err] = JsonParse(text);
  if (err) return Result<Stored>(s, Errorf("client.json: %s", err.c_str()));
  if (j.is_null()) return s;
  if (!j.is_object()) return Result<Stored>(s, Error::New("client.json: not a JSON object"));
  // Members in the order they appear, so a fault keeps what came before it.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = *it;
    // A null member leaves its field at the default, whatever type the field has.
    if (v.is_null()) continue;
    std::string* str = nullptr;
    bool* flag = nullptr;
    if (key == "corvel") str = &s.Corvel;
    else if (key == "username") str = &s.Username;
    else if (key == "vpnServer") str = &s.VpnServer;
    else if (key == "pbxServer") str = &s.PbxServer;
    else if (key == "serverCert") str = &s.ServerCert;
    else if (key == "corvelCert") str = &s.CorvelCert;
    else if (key == "pbxSvcCert") str = &s.PbxCert;
    else if (key == "server") str = &s.Server;
    else if (key == "phoneServer") str = &s.PhoneServer;
    else if (key == "phoneCert") str = &s.PhoneCert;
    else if (key == "notifyChatOff") flag = &s.NotifyChatOff;
    else if (key == "notifyCalendarOff") flag = &s.NotifyCalendarOff;
    else if (key == "notifyOff") flag = &s.NotifyOff;
    else continue;  // unknown keys are ignored
    // Past the key chain exactly one of str and flag is set.
    if (str) {
      if (!v.is_string()) return Result<Stored>(s, Errorf("client.json: \"%s\" is not a string", key.c_str()));
      *str = v.get<std::string>();
    } else {
      if (!v.is_boolean()) return Result<Stored>(s, Errorf("client.json: \"%s\" is not true or false", key.c_str()));
      *flag = v.get<bool>();
    }
  }
  return s;
}

Config Migrate(Stored s) {
  // A PBX override equal to the old derived name is just the old default.
  if (std::string d = legacyDerivePBX(s.Corvel); !d.empty() && EqualFoldASCII(TrimSpace(s.PbxServer), d)) {
    s.PbxServer.clear();
  }
  if (s.NotifyOff) {
    s.NotifyChatOff = true;
    s.NotifyCalendarOff = true;
  }
  // Settings without a main address come from the older server fields. The phone address is
  // preferred, since the other may need its "vpn." prefix taken off; that one is kept as the
  // gateway override unless one is already set.
  if (TrimSpace(s.Corvel).empty()) {
    std::string server = trim(s.Server), phone = trim(s.PhoneServer);
    if (!server.empty() || !phone.empty()) {
      s.Corvel = !phone.empty() ? phone : legacyDeriveCorvel(server);
      if (s.VpnServer.empty()) s.VpnServer = server;
      if (s.CorvelCert.empty()) s.CorvelCert = s.PhoneCert;
    }
  }
  // Port 8000 was the old default web port; the appliance no longer serves there.
  auto [hostPart, base] = splitBase(s.Corvel);
  std::string host, port;
  // Done last so that an address just taken from the older fields is covered too: "host:8000/x"
  // becomes "host/x".
  if (splitHostPort(hostPart, host, port) && port == "8000" && !stripBrackets(host).empty()) {
    s.Corvel = bracket(host) + base;
  }
  return static_cast<Config>(s);
}

}  // namespace detail

// ---- the file ----

std::string Path() {
  auto [dir, err] = RoamingAppData();
  // Without a per-user folder the path is relative to the working folder.
  if (err || dir.empty()) return "quelt/client.json";
  return JoinPath({dir, "quelt", "client.json"});
}

Result<Config> Load() { return LoadFrom(Path()); }
Error Save(const Config& c) { return SaveTo(Path(), c); }

Result<Config> LoadFrom(const std::string& path) {
  auto [text, rerr] = ReadFileLimited(path, kMaxFile);
  if (rerr) {
    // A missing file is the normal first start and gives defaults; other read errors are reported
    // along with empty settings.
    if (ErrnoOf(rerr) == ENOENT) return Config{};
    return Result<Config>(Config{}, rerr);
  }
  auto [s, err] = Decode(text);
  // What was decoded before the fault is returned without migration. Saving that value would drop
  // whatever followed the fault in the file.
  if (err) return Result<Config>(static_cast<Config>(s), err);
  return Migrate(std::move(s));
}

Error SaveTo(const std::string& path, const Config& c) {
  std::string dir = ".";
  // "a/client.json" gives "a" and "/client.json" gives "/"; a bare file name keeps "." and needs
  // no folder made.
  if (size_t slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  if (dir != ".") {
    if (auto err = MakeDirs(dir, 0700)) return err;
  }
  // Modes 0600 here and 0700 above ask for access by the owner alone.
  return WriteFileAtomic(path, JsonDumpIndent(ToJson(c), 2) + "\n", 0600);
}

}  // namespace quelt::config
