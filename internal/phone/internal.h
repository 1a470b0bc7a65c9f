// Helpers shared by the module's request code.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/url.h"
#include "internal/phone/session.h"

namespace quelt::phone {

// Values by key; encoded with the keys in sorted order, values in order.
using Values = std::map<std::string, std::vector<std::string>>;
std::string EncodeValues(const Values& v);
// Parses an encoded query; malformed pairs are skipped.
Values ParseValues(std::string_view raw);
// The first value of each allowed key that the query has; the rest is dropped.
Values AllowedValues(const Query& query, std::span<const char* const> allowed);

// The chat relay's rules as ChatRelay applies them before any traffic: the
// route's kind (-1 when no route of that method fits the path), the
// parameters passed on and the time limit; and whether a pusher
// registration's body may pass.
struct ChatCheck {
  int kind = -1;
  Values forwarded;
  Duration limit{};
};
ChatCheck CheckChatRequest(const std::string& method, const std::string& path, const Query& query);
bool ChatPusherAllowed(const std::string& body);

// A request to the appliance: "https://" + header host + base path + path,
// with the user agent.
HttpRequest ApplianceRequest(const Session::Conn& c, const std::string& method, const std::string& path);
std::string ApplianceOrigin(const Session::Conn& c);

// The PKCE S256 challenge of a verifier: base64url (unpadded) SHA-256.
std::string CodeChallenge(std::string_view verifier);

// Body limits of the appliance calls.
inline constexpr size_t kSmallBody = 64 * 1024;
inline constexpr size_t kLoginBody = 1024 * 1024;
inline constexpr size_t kCallBody = 4 * 1024 * 1024;

}  // namespace quelt::phone
