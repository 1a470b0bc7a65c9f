// Rules for VPN servers, user names and certificate pins, and the
// administrator's allowlist of VPN servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/vpn/types.h"

namespace quelt::vpn {

Error ValidateServer(const std::string& server);
Error ValidateUsername(const std::string& username);
Error ValidateServerCert(const std::string& pin);
// Server, then user name, then pin.
Error Validate(const Options& o);

// "host:port" with the host lower-cased and one trailing dot dropped, 443
// when no usable port is given. Two servers match when these are equal.
std::string CanonicalServer(const std::string& server);

// Entries separated by line breaks, blanks, commas or semicolons; "#" starts
// a comment. No entries gives an empty list, which allows no server.
Result<std::vector<std::string>> ParseServerList(const std::string& text);
bool ServerAllowed(const std::string& server, const std::vector<std::string>& list);

// The machine policy: key and value of the allowlist.
inline constexpr const char* kPolicyKey = "SOFTWARE\\Tessorn\\QueltClient";
inline constexpr const char* kPolicyValue = "AllowedVpnServers";

// The allowlist text of the machine policy; nullopt when there is no policy.
Result<std::optional<std::string>> ReadAllowlistPolicy();
// Refuses a server the policy does not list; no policy allows every server,
// a policy that cannot be read allows none.
Error CheckAllowed(const std::string& server);

}  // namespace quelt::vpn
