// The clean-up script is a Windows tool; no installation on this platform
// carries it.
#include "internal/debloat/debloat.h"

namespace quelt::debloat {

Result<bool> Supported() { return Result<bool>(false, ErrNotInstalled); }

Error Start(Done) { return ErrNotInstalled; }

}  // namespace quelt::debloat
