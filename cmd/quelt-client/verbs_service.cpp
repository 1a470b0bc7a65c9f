// The verbs of the privileged service: run it, install it, remove it.
#include "cmd/quelt-client/cli.h"
#include "cmd/quelt-client/verbs.h"
#include "internal/service/service.h"

namespace quelt::shell {

Error ServiceVerb(const std::vector<std::string>&) { return service::Run(cli::kVersion); }

Error InstallServiceVerb() { return service::Install(); }

Error UninstallServiceVerb() { return service::Uninstall(); }

}  // namespace quelt::shell
