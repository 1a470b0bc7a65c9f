// Filled in by its owner.
#include "internal/phone/phone.h"
