// The one-shot verbs of the command line.
#pragma once

#include <string>
#include <vector>

#include "cmd/quelt-client/cli.h"
#include "internal/base/errors.h"

namespace quelt::shell {

int RunDesktop(const cli::Flags& flags);
int QuitVerb();
Error LaunchVerb();
Error ServiceVerb(const std::vector<std::string>& args);
Error ApplyUpdateVerb(const std::vector<std::string>& args);
Error InstallServiceVerb();
Error UninstallServiceVerb();

}  // namespace quelt::shell
