/*
 * Encodes and decodes percent escapes, splits query strings and takes URLs apart, refusing
 * malformed ones. Decoding goes through one function that is told which part of the address it is
 * reading, because hosts and IPv6 zones allow fewer characters and escapes than paths. The URL
 * reader peels its input from the outside in: fragment, scheme, query, then authority and path.
 * Parts that the result has no field for are still decoded, so that a bad escape in them makes the
 * whole URL fail.
 */
#include "internal/base/url.h"

#include "internal/base/encoding.h"

namespace quelt {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that isHex accepted; another character would give a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool shouldEscape(unsigned char c, UrlPart mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // For hosts and zones the answer serves as a validity test: unescape refuses a raw ASCII
  // character that would need escaping, such as "/" or a space.
  if (mode == UrlPart::Host || mode == UrlPart::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case UrlPart::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlPart::QueryComponent: return true;
        case UrlPart::Fragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == UrlPart::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Works in two passes. The first checks the whole text and the second decodes it, relying on that
// check to index past each "%" without looking at the length.
Result<std::string> unescape(std::string_view s, UrlPart mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 and it is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return Error::New("invalid URL escape");
      // In a host only escaped non-ASCII bytes and "%25" may appear.
      if (mode == UrlPart::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return Error::New("invalid URL escape");
      if (mode == UrlPart::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may also hold an escaped space or an escaped character that could stand in a
        // host: "%20" and "%41" pass, "%2F" does not.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, UrlPart::Host)) return Error::New("invalid URL escape");
      }
      i += 3;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((mode == UrlPart::Host || mode == UrlPart::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error::New("invalid character in host name");
    }
    i++;
  }
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (s[i] == '+' && mode == UrlPart::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes the text after the host, colon included. Nothing at all and a bare ":" both pass.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return Error::New("invalid port after host");
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The address, the zone and the tail follow different rules, so they are decoded apart and
      // joined: "[fe80::1%25en0]:80" gives "[fe80::1", "%en0" and "]:80".
      auto [a, e1] = unescape(host.substr(0, zone), UrlPart::Host);
      if (e1) return e1;
      auto [b, e2] = unescape(host.substr(zone, close - zone), UrlPart::Zone);
      if (e2) return e2;
      auto [c, e3] = unescape(host.substr(close), UrlPart::Host);
      if (e3) return e3;
      return a + b + c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Error::New("invalid port after host");
  }
  return unescape(host, UrlPart::Host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // "@" is allowed because ParseURL splits at the last one, so earlier ones belong to the user
    // info. "%" is let through here, and its escapes are checked by unescape afterwards.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, UrlPart part) { return unescape(s, part); }

std::string QueryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Encoding goes byte by byte, so a two-byte UTF-8 character such as U+00E9 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "/" is not in the list and becomes "%2F", which keeps the text within one segment; a space
    // becomes "%20", not "+".
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view raw) {
  QueryPairs out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // raw moves on before the part is examined, so a skipped part cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // The first "=" splits: "a=b=c" gives "a" and "b=c", and "a" alone gives an empty value.
    auto eq = part.find('=');
    auto k = PercentDecode(part.substr(0, eq), UrlPart::QueryComponent);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), UrlPart::QueryComponent);
    if (k.err || v.err) continue;
    out.emplace_back(std::move(k.value), std::move(v.value));
  }
  return out;
}

Result<ParsedURL> ParseURL(std::string_view raw) {
  ParsedURL u;
  auto hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  if (hash != std::string_view::npos) {
    if (auto [f, ferr] = unescape(raw.substr(hash + 1), UrlPart::Fragment); ferr) return ferr;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "."; none when
  // another character comes before the colon.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // Something like "mailto:x@y" ends here, before its text could be taken for a host or a
      // path.
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user info, so in "a@b@c" the host is "c".
    auto at = authority.rfind('@');
    auto [host, herr] = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (herr) return herr;
    u.host = host;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      auto colon = userinfo.find(':');
      // Name and password are decoded just to reject bad escapes; the result records no more than
      // that a user was given.
      if (auto [n, e] = unescape(userinfo.substr(0, colon), UrlPart::UserPassword); e) return e;
      if (colon != std::string_view::npos) {
        if (auto [p, e] = unescape(userinfo.substr(colon + 1), UrlPart::UserPassword); e) return e;
      }
      u.hasUser = true;
    }
  }
  if (auto [p, perr] = unescape(rest, UrlPart::Path); perr) return perr;
  return u;
}

// Expects a host as ParseURL returns it, with IPv6 in brackets: "[::1]:80" gives "::1". An
// unbracketed IPv6 address would lose what follows its last colon. The result is a view into the
// argument and must not outlive it.
std::string_view HostnameOf(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

}  // namespace quelt
