// Addresses: percent-encoding, query strings, and reading a URL the way a
// standard URL parser does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace quelt {

// The part of an address a text comes from; it decides what may stand
// unescaped and, for a query component, that "+" is a space.
enum class UrlPart { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

// Percent-decoding; a malformed escape (or, in a host, a character that may
// not stand there) is an error.
Result<std::string> PercentDecode(std::string_view s, UrlPart part);
// Query encoding of one component: unreserved characters stay, a space
// becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);
// Path segment encoding: keeps unreserved characters and the sub-delimiters
// that are safe in a segment.
std::string PathEscape(std::string_view s);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Parses "a=1&b=2" into pairs in arrival order; empty pairs, pairs holding
// ";" and pairs with a malformed escape are skipped.
QueryPairs ParseQuery(std::string_view raw);

// The parts of an address that checks look at.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when it does not start with "/"
  bool hasUser = false;
  std::string host;  // unescaped, with its port
  std::string rawQuery;
};
// Reads raw as a standard URL parser would, refusing what it refuses.
Result<ParsedURL> ParseURL(std::string_view raw);
// The host without its port and brackets.
std::string_view HostnameOf(std::string_view host);

}  // namespace quelt
