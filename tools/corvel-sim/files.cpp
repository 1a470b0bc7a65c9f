// Filled in by its owner.
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

void AddFilesRoutes(Sim::State&) {}

}  // namespace quelt::corvelsim
