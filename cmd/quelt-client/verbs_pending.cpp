// Verbs whose modules are not part of this build yet.
#include "cmd/quelt-client/verbs.h"

namespace quelt::shell {

Error ServiceVerb(const std::vector<std::string>&) { return Error::New("the service is not part of this build"); }
Error ApplyUpdateVerb(const std::vector<std::string>&) { return Error::New("the update applier is not part of this build"); }
Error InstallServiceVerb() { return Error::New("the service is not part of this build"); }
Error UninstallServiceVerb() { return Error::New("the service is not part of this build"); }

}  // namespace quelt::shell
