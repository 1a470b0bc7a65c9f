// The machine-wide switch that turns updates off.
#include "internal/registry/registry.h"
#include "internal/update/update.h"

namespace quelt::update {

bool Disabled() {
  // Only an integer that is not 0 disables; anything else (missing, another
  // type, unreadable) leaves updates on.
  auto [v, err] = registry::ReadInteger(registry::Hive::Machine, "SOFTWARE\\Tessorn\\QueltClient", "DisableAutoUpdate");
  return !err && v != 0;
}

}  // namespace quelt::update
