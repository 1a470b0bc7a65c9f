/*
 * Reduces an http or https address to its origin and tests whether other addresses fall under one.
 * OriginOf answers with an empty string for what it cannot read, and WithinOrigin refuses
 * everything for an empty origin, so a failed parse blocks navigation.
 */
#include "cmd/quelt-client/origin.h"

#include "internal/base/encoding.h"

namespace quelt::shell {

namespace {
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}
}  // namespace

std::string OriginOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme = ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return "";
  size_t hostStart = colon + 3;
  size_t end = url.find_first_of("/?#", hostStart);
  std::string_view authority = url.substr(hostStart, end == std::string_view::npos ? url.npos : end - hostStart);
  // Text before "@" is user info, not the host, and browsers read a backslash as a slash, so
  // either could make the host differ from what it seems.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find('\\') != std::string_view::npos) {
    return "";
  }
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7F) return "";
  }
  return scheme + "://" + ToLowerASCII(authority);
}

bool WithinOrigin(std::string_view address, std::string_view origin) {
  if (origin.empty()) return false;
  if (address.size() == origin.size() && EqualFoldASCII(address, origin)) return true;
  if (startsWithFold(address, origin) && address.size() > origin.size() && address[origin.size()] == '/') return true;
  if (startsWithFold(address, "blob:")) {
    std::string_view rest = address.substr(5);
    return startsWithFold(rest, origin) && rest.size() > origin.size() && rest[origin.size()] == '/';
  }
  return false;
}

}  // namespace quelt::shell
