/*
 * Exposes the icon data lying between two linker-visible symbols as a view, copying nothing.
 */
#include "cmd/quelt-client/app_icon.h"

extern "C" {
extern const char quelt_app_icon[];
extern const char quelt_app_icon_end[];
}

namespace quelt::shell {
std::string_view AppIconPNG() {
  return std::string_view(quelt_app_icon, static_cast<size_t>(quelt_app_icon_end - quelt_app_icon));
}
}  // namespace quelt::shell
