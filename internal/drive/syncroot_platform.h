// The seam between the sync root's rules and the platform.
#pragma once

#include <string>

#include "internal/base/errors.h"

namespace quelt::drive::platform {

// Creates root and its parents; a dead mount left there by a crashed run is
// cleared first.
Error PrepareRoot(const std::string& root);

}  // namespace quelt::drive::platform
