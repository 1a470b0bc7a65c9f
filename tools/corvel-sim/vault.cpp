#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

void AddVaultRoutes(Sim::State&) {}

}  // namespace quelt::corvelsim
