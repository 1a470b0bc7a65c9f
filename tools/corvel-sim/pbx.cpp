// Filled in by its owner.
#include "tools/corvel-sim/sim_internal.h"
