// Whether the session has a display the window can use.
#include <xcb/xcb.h>

#include <cstdlib>

#include "cmd/quelt-client/desktop.h"

namespace quelt::shell {

bool HaveDisplay() {
  const char* display = getenv("DISPLAY");
  if (!display || !*display) return false;
  // A set but dead DISPLAY would make the toolkit abort: try it first.
  xcb_connection_t* c = xcb_connect(display, nullptr);
  bool ok = c && xcb_connection_has_error(c) == 0;
  if (c) xcb_disconnect(c);
  return ok;
}

}  // namespace quelt::shell
