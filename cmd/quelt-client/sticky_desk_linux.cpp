// The window manager's side of the note windows on X11, through the EWMH
// properties and client messages (_NET_WM_STATE, _NET_ACTIVE_WINDOW).
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cmd/quelt-client/sticky_desk.h"

namespace quelt::shell {

namespace {

// The action codes that EWMH defines for a _NET_WM_STATE request.
constexpr uint32_t kRemove = 0;
constexpr uint32_t kAdd = 1;

// Owns the connection and closes it when destroyed. The public methods hold mu_ from start to end;
// the private helpers take no lock and rely on the caller's.
class X11Desk : public Desk {
 public:
  X11Desk(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    // Atoms are looked up once here because each lookup is a round trip to the X server.
    active_ = atom("_NET_ACTIVE_WINDOW");
    state_ = atom("_NET_WM_STATE");
    fullscreen_ = atom("_NET_WM_STATE_FULLSCREEN");
    above_ = atom("_NET_WM_STATE_ABOVE");
    below_ = atom("_NET_WM_STATE_BELOW");
    skipTaskbar_ = atom("_NET_WM_STATE_SKIP_TASKBAR");
    skipPager_ = atom("_NET_WM_STATE_SKIP_PAGER");
  }
  ~X11Desk() override { xcb_disconnect(c_); }

  void KeepOffTaskbar(uint64_t window) override {
    std::lock_guard lock(mu_);
    // Before the window is mapped the manager reads the property; after, it
    // takes requests.
    xcb_atom_t states[] = {skipTaskbar_, skipPager_};
    // Appending keeps the states already on the window, such as staying on top; replacing would
    // drop them.
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, static_cast<xcb_window_t>(window), state_, XCB_ATOM_ATOM, 32, 2,
                        states);
    sendState(static_cast<xcb_window_t>(window), kAdd, skipTaskbar_, skipPager_);
    // xcb buffers requests; without the flush they could stay in the client until some later call.
    xcb_flush(c_);
  }

  void SetAside(uint64_t window, bool aside) override {
    std::lock_guard lock(mu_);
    auto w = static_cast<xcb_window_t>(window);
    // The opposite state goes first, so the window is not asked to be above and below at once.
    sendState(w, kRemove, aside ? above_ : below_, 0);
    sendState(w, kAdd, aside ? below_ : above_, 0);
    xcb_flush(c_);
  }

  std::optional<sticky::Rect> ActiveFullscreen() override {
    std::lock_guard lock(mu_);
    auto active = windowProperty(root_, active_);
    // The root window's property holds 0 when no window is active.
    if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
    if (!hasState(*active, fullscreen_)) return std::nullopt;
    // Replies are allocated by xcb and released with free. A null reply is expected here: the
    // window can vanish between two requests.
    auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, *active), nullptr);
    if (!geo) return std::nullopt;
    // Geometry is relative to the parent, often the manager's frame, so the window's own origin is
    // translated to root coordinates. A 1920 x 1080 window on a second screen at x = 1920 gives
    // 1920, 0, 3840, 1080, with right and bottom exclusive.
    auto* at = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, *active, root_, 0, 0), nullptr);
    std::optional<sticky::Rect> out;
    if (at) out = sticky::Rect{at->dst_x, at->dst_y, at->dst_x + geo->width, at->dst_y + geo->height};
    free(at);
    free(geo);
    return out;
  }

 private:
  xcb_atom_t atom(const char* name) {
    // The 0 asks the server to create the name if it is unknown. A failed lookup gives
    // XCB_ATOM_NONE.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
  }

  std::optional<xcb_window_t> windowProperty(xcb_window_t w, xcb_atom_t prop) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, XCB_ATOM_WINDOW, 0, 1), nullptr);
    std::optional<xcb_window_t> out;
    // A missing property comes back with format 0 and no data, so both checks must pass before the
    // value is read.
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
      out = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
    }
    free(r);
    return out;
  }

  bool hasState(xcb_window_t w, xcb_atom_t which) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, state_, XCB_ATOM_ATOM, 0, 64), nullptr);
    bool found = false;
    if (r && r->format == 32) {
      auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
      // The length is in bytes and an atom takes four: 12 bytes are three states.
      int n = xcb_get_property_value_length(r) / 4;
      for (int i = 0; i < n; i++) found = found || atoms[i] == which;
    }
    free(r);
    return found;
  }

  // Sends the request to the root window, where the window manager listens, with ev.window naming
  // the note. One message carries up to two states; second is 0 when there is only one.
  void sendState(xcb_window_t w, uint32_t action, xcb_atom_t first, xcb_atom_t second) {
    xcb_client_message_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = state_;
    ev.data.data32[0] = action;
    ev.data.data32[1] = first;
    ev.data.data32[2] = second;
    ev.data.data32[3] = 1;  // an application's request
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  }

  std::mutex mu_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t active_, state_, fullscreen_, above_, below_, skipTaskbar_, skipPager_;
};

}  // namespace

std::unique_ptr<Desk> Desk::Open() {
  const char* display = getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    // A failed xcb_connect still returns a connection object, which has to be released.
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  return std::make_unique<X11Desk>(c, root);
}

}  // namespace quelt::shell
