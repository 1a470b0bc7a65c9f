#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

void AddGroupwareRoutes(Sim::State&) {}

}  // namespace quelt::corvelsim
