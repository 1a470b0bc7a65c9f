/* Another program's full-screen window: maps a window that asks the window
 * manager for _NET_WM_STATE_FULLSCREEN, prints its id and stays until
 * killed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  /* The inner call sends the request and the outer one waits for its reply, so each name costs a
     round trip. A NULL reply gives XCB_ATOM_NONE. */
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

int main(void) {
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[] = {s->black_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, values);
  const char* title = "presentation";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(title), title);
  xcb_atom_t full = atom(c, "_NET_WM_STATE_FULLSCREEN");
  /* Set before mapping, because a window manager reads the initial state when the window is
     mapped; later changes need a client message. */
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &full);
  xcb_map_window(c, w);
  xcb_flush(c);
  printf("%u\n", w);
  /* Stdout is fully buffered on a pipe, and the loop below never returns to flush it. */
  fflush(stdout);
  for (;;) pause();
}
