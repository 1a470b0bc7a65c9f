// The address rules on whatever a user or a policy types as the appliance's
// address.
#include <cstddef>
#include <cstdint>

#include "internal/config/config.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;
using namespace quelt::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string address(reinterpret_cast<const char*>(data), size);

  std::string authority = Authority(address, "443");
  std::string base = CorvelBase(address);
  std::string vpn = DeriveVPN(address);
  std::string pbx = DerivePBX(address);
  std::string host = detail::hostOf(address);

  // A base path is a path without a trailing slash.
  if (!base.empty()) QUELT_FUZZ_CHECK(base[0] == '/' && base.back() != '/');
  // The authority carries a port: the typed one or the default.
  std::string h, p;
  if (detail::splitHostPort(authority, h, p)) QUELT_FUZZ_CHECK(!p.empty());
  // A name with a dot gets the "vpn." gateway and is the PBX itself; any
  // other host is both, with the Corvel port for the PBX.
  if (!host.empty()) {
    if (!detail::baseDomain(host).empty()) QUELT_FUZZ_CHECK(vpn == "vpn." + host && pbx == host);
    else QUELT_FUZZ_CHECK(vpn == host && pbx == authority);
  }
  (void)detail::legacyDerivePBX(address);
  (void)detail::legacyDeriveCorvel(address);
  (void)detail::isIPLiteral(address);
  return 0;
}
