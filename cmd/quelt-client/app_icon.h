// The application icon compiled into the program (256-pixel PNG), for the
// window, the tray and notifications when the icon theme lacks it.
#pragma once

#include <string_view>

namespace quelt::shell {
std::string_view AppIconPNG();
}
