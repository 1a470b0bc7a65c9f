// The domain profile: on a computer whose administrator presets the Corvel
// address by machine policy, a client nobody has configured yet starts with
// that address and the signed-in domain account.
//
// Policy: value "Corvel" (sz) of "SOFTWARE\Policies\Tessorn\QueltClient" in
// the machine hive of the registry stand-in. The account is the signed-in
// user's name when it is a directory account in the forms SSSD and winbind
// give ("DOMAIN\user", "user@domain"); a name qualified with this computer's
// own short host name is a local account.
#pragma once

#include <string>

#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace quelt::domain {

inline constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Tessorn\\QueltClient";
inline constexpr const char* kPolicyValue = "Corvel";

struct Discovery {
  std::string address;  // the policy's Corvel address, empty without a usable policy
  std::string account;  // the domain user name, empty for a local account
};

Discovery Discover();

// Writes the address (and, when no user name is set, the account) into a
// configuration that has no Corvel address yet; anything else is left alone.
// True when the file was written.
Result<bool> Prepare(const std::string& address, const std::string& account);

// Start-up: discovers, prepares and logs the outcome; returns the policy
// address (empty when none) for the local API server.
std::string SetUpProfile(const LogFunc& log);

namespace detail {

// The policy value, trimmed; empty when absent or without a host.
std::string corvelAddress();
// The signed-in user's domain account, or empty.
std::string sessionAccount();
// The account for a user name on a computer, or empty for a local account.
std::string domainAccount(const std::string& name, const std::string& computer);
// The bare user: after the last "\", before the first "@".
std::string accountName(const std::string& name);
// This computer's short host name.
std::string computerName();

}  // namespace detail

}  // namespace quelt::domain
