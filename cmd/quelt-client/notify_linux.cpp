// Notifications through the desktop's notification service (libnotify on
// the UI thread's GLib loop). A click on one shows the window and opens the
// target it was shown with.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include <atomic>
#include <mutex>

#include "cmd/quelt-client/app_icon.h"
#include "cmd/quelt-client/desktop.h"
#include "cmd/quelt-client/notify.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/texts.h"
#include "internal/base/text.h"

namespace quelt::shell {

namespace {

constexpr auto kNotifyWait = std::chrono::seconds(5);

std::mutex targetMu;
NotifyOpener opener;

// UI thread only.
bool ready = false;
bool failureLogged = false; // a missing service is logged once
GdkPixbuf* image = nullptr;

struct Click {
  std::optional<server::NotifyTarget> target;
};

void onDefault(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<Click*>(data);
  showWindow();
  NotifyOpener open;
  {
    std::lock_guard lock(targetMu);
    open = opener;
  }
  if (open && click->target) open(click->target);
}

void freeClick(gpointer data) { delete static_cast<Click*>(data); }

void onClosed(NotifyNotification* n, gpointer) { g_object_unref(n); }

GdkPixbuf* loadImage() {
  auto png = AppIconPNG();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(pb, 64, 64, GDK_INTERP_BILINEAR);
      pb = small;
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

bool show(const std::string& title, const std::string& body, const std::optional<server::NotifyTarget>& target,
          bool withImage) {
  std::string t = TruncateUTF16(title, kTitleUnits);
  std::string b = TruncateUTF16(body, kBodyUnits);
  // Services read the body as markup whether or not they say so (dunst):
  // a chat text such as "a <b & c" must show as written.
  b = HtmlEscape(b);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), "quelt-client");
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("quelt-client"));
  if (withImage && image) notify_notification_set_image_from_pixbuf(n, image);
  std::string label = trayLabels(UserLanguageItalian()).first;
  notify_notification_add_action(n, "default", label.c_str(), onDefault, new Click{target}, freeClick);
  g_signal_connect(n, "closed", G_CALLBACK(onClosed), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    if (!failureLogged) {
      failureLogged = true;
      driveLogf("notify: the notification service refused or is missing: %s", err ? err->message : "no reason");
    }
    if (err) g_error_free(err);
    g_object_unref(n);
    return false;
  }
  return true;  // the reference goes with the "closed" signal
}

}  // namespace

void initNotifications() {
  if (ready) return;
  ready = notify_init("Quelt Corvel");
  if (!ready) {
    driveLog("notify: the notification library could not start");
    return;
  }
  image = loadImage();
}

bool Notify(const std::string& title, const std::string& body, const std::optional<server::NotifyTarget>& target) {
  auto shown = onUI<bool>(
      [title, body, target] {
        if (!ready) return false;
        // A service that refuses the picture gets the plain notification.
        return show(title, body, target, true) || show(title, body, target, false);
      },
      kNotifyWait);
  return shown.value_or(false);
}

void SetNotifyOpener(NotifyOpener fn) {
  std::lock_guard lock(targetMu);
  opener = std::move(fn);
}

}  // namespace quelt::shell
