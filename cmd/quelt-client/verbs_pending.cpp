// Verbs whose modules are not part of this build yet.
#include "cmd/quelt-client/verbs.h"

namespace quelt::shell {


}  // namespace quelt::shell
