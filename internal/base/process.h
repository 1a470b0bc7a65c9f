// Starting programs that run on their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace quelt {

struct DetachedOptions {
  std::string dir;                                // working folder; empty keeps ours
  std::optional<std::vector<std::string>> env;    // "NAME=value" entries; none keeps ours
  bool newSession = true;                         // setsid: not tied to our terminal or process group
};

// Starts argv[0] (a path, or a name looked up in PATH) with standard input
// and output on /dev/null and does not wait for it; the child is reaped in
// the background when it ends.
Result<pid_t> StartDetached(const std::vector<std::string>& argv, const DetachedOptions& opts = {});

}  // namespace quelt
