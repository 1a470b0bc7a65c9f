// The rules a link must pass before the desktop hands it to the browser.
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/server/server.h"

namespace quelt::server {

namespace {

// Counted in bytes, not characters; 2048 itself still passes.
constexpr size_t kMaxURL = 2048;

// The keys of a form-encoded query; an error for a ";" separator or a bad escape.
Result<std::vector<std::string>> queryKeys(std::string_view query) {
  std::vector<std::string> keys;
  // Keeps the first error while the loop goes on. One bad pair makes the whole query fail,
  // whatever keys were collected.
  Error first;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw text, so an escaped %3B in a value is accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto [key, kerr] = PercentDecode(pair.substr(0, eq), UrlPart::QueryComponent);
    if (kerr) {
      if (!first) first = kerr;
      continue;
    }
    if (eq != std::string_view::npos) {
      // The value is decoded only to find bad escapes; the result is dropped.
      if (auto [v, verr] = PercentDecode(pair.substr(eq + 1), UrlPart::QueryComponent); verr) {
        if (!first) first = verr;
        continue;
      }
    }
    keys.push_back(std::move(key));
  }
  if (first) return first;
  return keys;
}

}  // namespace

// Returns an empty Error for an accepted address, otherwise the message of the first rule broken.
// The raw text is checked before parsing.
Error checkOpenURL(std::string_view address) {
  if (address.empty()) return Error::New("an address is required");
  if (address.size() > kMaxURL) return Errorf("the address is longer than %d bytes", static_cast<int>(kMaxURL));
  if (!ValidUTF8(address)) return Error::New("the address is not valid UTF-8");
  for (size_t i = 0; i < address.size();) {
    char32_t cp = 0;
    // Moves i past the character it reads. The UTF-8 check above has to come first, so that only
    // whole characters are met here.
    DecodeUTF8(address, i, cp);
    if (cp <= 32 || cp == 127 || (cp >= 128 && cp <= 159) || cp == '"' || cp == '<' || cp == '>') {
      return Error::New("the address holds a space, a control character, a quote or an angle bracket");
    }
  }
  if (address.find('\\') != std::string_view::npos) return Error::New("the address holds a backslash");
  auto [u, err] = ParseURL(address);
  if (err) return Error::New("the address cannot be read");
  if (u.scheme == "mailto") {
    if (u.opaque.empty()) return Error::New("a mail address is required");
    auto [keys, qerr] = queryKeys(u.rawQuery);
    if (qerr) return Error::New("the mail address's headers cannot be read");
    for (const auto& key : keys) {
      // Compares the decoded key in lower case, so "CC" passes and an escaped "%61ttach" is still
      // seen as "attach".
      std::string k = ToLowerASCII(key);
      if (k != "to" && k != "cc" && k != "bcc" && k != "subject" && k != "body") {
        return Error::New("a mail address may not carry " + Quote(key));
      }
    }
    return {};
  }
  if (u.scheme == "http" || u.scheme == "https") {
    if (!u.opaque.empty() || HostnameOf(u.host).empty()) return Error::New("a web address needs a host");
    if (u.hasUser) return Error::New("a web address may not carry a user name");
    if (u.host.find('%') != std::string::npos) return Error::New("a web address's host may not be escaped");
    return {};
  }
  return Error::New("only http, https and mailto addresses are opened");
}

}  // namespace quelt::server
