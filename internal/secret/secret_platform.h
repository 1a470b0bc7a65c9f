// The seam between the credential store and the platform's keyring.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::secret::platform {

// True when a store answers; otherwise false with the reason.
bool Available(std::string& problem);

// The errors below carry the platform's own message (or "unknown error").
Error Write(const std::string& target, const std::string& user, std::string_view blob);
// found=false (no error) when no item has that target.
Error Read(const std::string& target, bool& found, std::string& blob);
// deleted=false (no error) when no item has that target.
Error Delete(const std::string& target, bool& deleted);

}  // namespace quelt::secret::platform
