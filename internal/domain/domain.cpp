/*
 * Turns the machine policy into a first configuration. SetUpProfile runs Discover and hands the
 * result to Prepare, which loads the configuration, fills it only while it has no Corvel address,
 * and saves it. Discover looks up the account only when there is a usable address. Failed lookups
 * become empty strings, so the only errors reported are those of loading and saving the
 * configuration.
 */
#include "internal/domain/domain.h"

#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/system.h"
#include "internal/config/config.h"
#include "internal/registry/registry.h"

namespace quelt::domain {

namespace detail {

std::string corvelAddress() {
  auto [value, err] = registry::ReadString(registry::Hive::Machine, kPolicyKey, kPolicyValue);
  if (err) return "";
  std::string address(TrimSpace(value));
  // Authority only checks that a host is there: ":8443" has none and counts as no policy. The
  // address goes back with its scheme and path.
  if (config::Authority(address, "443").empty()) return "";
  return address;
}

std::string computerName() {
  auto [name, err] = ComputerName();
  if (err) return "";
  // "ws-17.local" becomes "ws-17", the form domainAccount compares with.
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

std::string accountName(const std::string& name) {
  std::string n(TrimSpace(name));
  if (size_t slash = n.rfind('\\'); slash != std::string::npos) n.erase(0, slash + 1);
  if (size_t at = n.find('@'); at != std::string::npos) n.resize(at);
  return n;
}

std::string domainAccount(const std::string& name, const std::string& computer) {
  if (size_t slash = name.find('\\'); slash != std::string::npos) {
    if (EqualFoldASCII(name.substr(0, slash), computer)) return "";
    return accountName(name);
  }
  if (size_t at = name.rfind('@'); at != std::string::npos) {
    // user@realm: the realm of this computer alone is a local name.
    std::string realm = name.substr(at + 1);
    // Comparing the first label makes "alice@ws-17.local" local on ws-17.
    std::string first = realm.substr(0, realm.find('.'));
    if (realm.empty() || EqualFoldASCII(realm, computer) || EqualFoldASCII(first, computer)) return "";
    return accountName(name);
  }
  return "";
}

std::string sessionAccount() {
  std::string computer = computerName();
  auto [name, err] = AccountName();
  if (err) return "";
  return domainAccount(name, computer);
}

}  // namespace detail

Discovery Discover() {
  Discovery d;
  d.address = detail::corvelAddress();
  if (d.address.empty()) return d;
  d.account = detail::sessionAccount();
  return d;
}

Result<bool> Prepare(const std::string& address, const std::string& account) {
  auto [cfg, err] = config::Load();
  if (err) return Result<bool>(false, err);
  // Returning before Save leaves the file's bytes as they are.
  if (!cfg.Corvel.empty() || address.empty()) return false;
  cfg.Corvel = address;
  if (cfg.Username.empty()) cfg.Username = account;
  return Result<bool>(true, config::Save(cfg));
}

std::string SetUpProfile(const LogFunc& log) {
  Discovery d = Discover();
  auto [written, err] = Prepare(d.address, d.account);
  if (err) {
    log("domain: the profile could not be set up: " + err.message());
  } else if (written) {
    log("domain: profile set up for " + d.account + " on " + d.address);
  }
  return d.address;
}

}  // namespace quelt::domain
