// The seam between the diagnostic report and the platform.
#pragma once

#include <string>

#include "internal/base/errors.h"
#include "internal/drive/diagnostics.h"

namespace quelt::drive::platform {

struct MachineFacts {
  std::string kernel;        // name, release and machine
  std::string distribution;  // the pretty name; empty when unknown
  Result<std::string> libfuse;       // the library's version
  Error devFuse;                     // why /dev/fuse does not open read-write
  Result<std::string> fusermount;    // the helper's path
};
MachineFacts Machine();

// The text of /proc/self/mountinfo.
Result<std::string> Mountinfo();

Result<EntryMetadata> Entry(const std::string& path);

}  // namespace quelt::drive::platform
