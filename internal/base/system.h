// Facts about this computer and this process's account.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt {

// The computer's host name as the system reports it (possibly with a domain).
Result<std::string> ComputerName();
// The login name of the account this process runs as.
Result<std::string> AccountName();
// Writes to a closed socket or pipe become errors instead of ending the process.
void IgnoreBrokenPipe();

// A numeric IP address.
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four

  // An IPv6 address carrying an IPv4 one (::ffff:a.b.c.d).
  bool IsV4Mapped() const;
};
// A dotted IPv4 address or a textual IPv6 one (no brackets, no zone), as
// the system's own parser reads them.
std::optional<IPAddress> ParseIP(std::string_view text);

}  // namespace quelt
