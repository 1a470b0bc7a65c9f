#include "internal/vpn/validate.h"

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/system.h"
#include "internal/base/text.h"
#include "internal/registry/registry.h"

namespace quelt::vpn {

namespace {

const char kNotHostName[] = "the server is not a valid host name";
const char kNotIPv6[] = "the server is not a valid IPv6 address";
const char kNeedBrackets[] = "an IPv6 server must be written in brackets, e.g. [2001:db8::1]";
const char kBadPort[] = "the server's port must be a number between 1 and 65535";
const char kCode[] = "serverNotAllowed";

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63) return false;
  if (!isAlnum(l.front()) || !isAlnum(l.back())) return false;
  for (char c : l) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool validHostName(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  for (;;) {
    auto dot = h.find('.');
    if (!validLabel(h.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    h.remove_prefix(dot + 1);
  }
}

// A decimal number; false when it is not one or does not fit.
bool parseDecimal(std::string_view s, long& out) {
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
    if (v > 1000000) return false;
  }
  out = v;
  return true;
}

bool validPort(std::string_view p) {
  long v = 0;
  return parseDecimal(p, v) && v >= 1 && v <= 65535;
}

bool countIn(std::string_view s, size_t lo, size_t hi, bool (*ok)(char)) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool isB64(char c) { return isAlnum(c) || c == '+' || c == '/'; }

// Decodes the UTF-8 code point starting at s[i] (U+FFFD for a bad byte).
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int n = b >= 0xF8 ? -1 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) return 0xFFFD;
  char32_t cp = b & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<size_t>(n) + 1;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}


}  // namespace

Error ValidateServer(const std::string& server) {
  if (server.empty()) return Error::New("the server is required");
  if (server.size() > 261 || server[0] == '-') return Error::New(kNotHostName);
  std::string_view s = server;
  std::string_view port;
  bool hasPort = false;
  if (s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return Error::New(kNotHostName);
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error::New(kNotHostName);
      hasPort = true;
      port = rest.substr(1);
    }
    std::string inner(s.substr(1, close - 1));
    auto ip = ParseIP(inner);
    if (!ip || !ip->v6 || ip->IsV4Mapped()) return Error::New(kNotIPv6);
  } else {
    std::string_view host = s;
    auto colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      if (host.find(':') != std::string_view::npos) return Error::New(kNeedBrackets);
      hasPort = true;
      port = s.substr(colon + 1);
    }
    if (!validHostName(host)) return Error::New(kNotHostName);
  }
  if (hasPort && !validPort(port)) return Error::New(kBadPort);
  return {};
}

Error ValidateUsername(const std::string& username) {
  if (username.empty()) return Error::New("the username is required");
  const Error bad = Error::New("the username is not valid");
  if (username.size() > 256) return bad;
  size_t len = 0;
  if (isUnicodeSpace(decodeAt(username, 0, len))) return bad;
  // The last code point: step back over continuation bytes.
  size_t last = username.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(username[last]) & 0xC0) == 0x80 && username.size() - last < 4) last--;
  char32_t tail = decodeAt(username, last, len);
  if (last + len != username.size()) tail = 0xFFFD;
  if (isUnicodeSpace(tail)) return bad;
  for (char ch : username) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return bad;
  }
  return {};
}

Error ValidateServerCert(const std::string& pin) {
  if (pin.empty()) return {};
  std::string_view p = pin;
  bool ok = false;
  if (p.rfind("pin-sha256:", 0) == 0) {
    auto body = p.substr(11);
    size_t pad = 0;
    while (pad < body.size() && body[body.size() - 1 - pad] == '=') pad++;
    ok = pad <= 2 && countIn(body.substr(0, body.size() - pad), 4, 43, isB64);
  } else if (p.rfind("sha256:", 0) == 0) {
    ok = countIn(p.substr(7), 4, 64, isHex);
  } else if (p.rfind("sha1:", 0) == 0) {
    ok = countIn(p.substr(5), 4, 40, isHex);
  } else {
    ok = countIn(p, 4, 40, isHex);
  }
  if (ok) return {};
  return Error::New(
      "the certificate pin is not in a form openconnect accepts (pin-sha256:\xE2\x80\xA6, sha256:\xE2\x80\xA6, sha1:\xE2\x80\xA6 "
      "or a hex SHA-1)");
}

Error Validate(const Options& o) {
  if (auto err = ValidateServer(o.Server)) return err;
  if (auto err = ValidateUsername(o.Username)) return err;
  return ValidateServerCert(o.ServerCert);
}

std::string CanonicalServer(const std::string& server) {
  std::string_view s = server, host = s, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      host = s.substr(0, close + 1);
      auto rest = s.substr(close + 1);
      if (!rest.empty() && rest[0] == ':') port = rest.substr(1);
    }
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  long n = 0;
  if (!parseDecimal(port, n) || n <= 0) n = 443;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ToLowerASCII(host) + ":" + std::to_string(n);
}

Result<std::vector<std::string>> ParseServerList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    size_t i = 0;
    while (i < line.size()) {
      auto isSep = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\n'; };
      while (i < line.size() && isSep(line[i])) i++;
      size_t j = i;
      while (j < line.size() && !isSep(line[j])) j++;
      if (j > i) {
        std::string field(line.substr(i, j - i));
        if (auto err = ValidateServer(field)) return Wrapf(err, "%s: %w", Quote(field).c_str());
        out.push_back(std::move(field));
      }
      i = j;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool ServerAllowed(const std::string& server, const std::vector<std::string>& list) {
  const std::string want = CanonicalServer(server);
  for (const auto& entry : list) {
    if (CanonicalServer(entry) == want) return true;
  }
  return false;
}

Result<std::optional<std::string>> ReadAllowlistPolicy() {
  using namespace registry;
  auto cannotRead = [](const Error& err) { return Wrapf(err, "%s: the %s policy cannot be read: %w", kCode, kPolicyValue); };
  auto [multi, err] = ReadMultiString(Hive::Machine, kPolicyKey, kPolicyValue);
  if (!err) {
    std::string joined;
    for (size_t i = 0; i < multi.size(); i++) {
      if (i) joined += '\n';
      joined += multi[i];
    }
    return std::optional<std::string>(std::move(joined));
  }
  if (Is(err, ErrKeyNotFound) || Is(err, ErrValueNotFound)) return std::optional<std::string>();
  if (!Is(err, ErrWrongType)) return cannotRead(err);
  auto [text, serr] = ReadString(Hive::Machine, kPolicyKey, kPolicyValue);
  if (!serr) return std::optional<std::string>(std::move(text));
  if (Is(serr, ErrWrongType)) return Errorf("%s: the %s policy is neither REG_MULTI_SZ nor REG_SZ", kCode, kPolicyValue);
  return cannotRead(serr);
}

Error CheckAllowed(const std::string& server) {
  auto [policy, err] = ReadAllowlistPolicy();
  if (err) return err;
  if (!policy) return {};
  auto [list, perr] = ParseServerList(*policy);
  if (perr) return Wrapf(perr, "%s: the %s policy is not valid: %w", kCode, kPolicyValue);
  if (!ServerAllowed(server, list)) {
    return Errorf("%s: %s is not among the VPN servers this computer's administrator allows", kCode, server.c_str());
  }
  return {};
}

}  // namespace quelt::vpn
