// The views stay on the client's own origin.
#pragma once

#include <string>
#include <string_view>

namespace quelt::shell {

// Scheme, "://", host and port of an absolute http(s) address; empty when it
// cannot be read, which keeps a view from going anywhere.
std::string OriginOf(std::string_view url);

// True when the address is the origin itself, lies below it, or is a blob
// address of it (compared without regard to case).
bool WithinOrigin(std::string_view address, std::string_view origin);

}  // namespace quelt::shell
