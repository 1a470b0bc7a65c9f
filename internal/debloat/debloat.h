// The optional system clean-up: the Win11Debloat PowerShell script, run
// elevated for the signed-in user and for the default profile. It is installed
// beside the program on Windows only; other platforms report it missing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::debloat {

// The user refused the elevation prompt.
extern const Error ErrElevationDeclined;  // "elevation was declined"
// The script is not installed beside the program.
extern const Error ErrNotInstalled;  // "Win11Debloat is not part of this installation"

// Called once from a waiting thread when a started run has ended; an empty
// error means the run succeeded.
using Done = std::function<void(Error)>;

// Whether the script is installed; false with ErrNotInstalled otherwise.
Result<bool> Supported();
// Starts the script elevated and returns at once; done follows when it ends.
Error Start(Done done);

// The PowerShell arguments that run the script twice in one elevated shell:
// its defaults for user, then its lighter defaults for the default profile,
// ending with the bitwise OR of both exit codes.
std::string Command(std::string_view script, std::string_view user, std::string_view logs);

// The two operations as one value, so a caller can be given another.
struct Runner {
  std::function<Result<bool>()> supported;
  std::function<Error(Done)> start;
};
Runner System();

}  // namespace quelt::debloat
