// The desktop shell's seam: the main window, its UI-thread queue, the tray
// and notifications. Only the few files behind it know the toolkit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/server/server.h"
#include "internal/sticky/sticky.h"

namespace quelt::shell {

// Whether a display can be reached (the X server of DISPLAY); without one
// the toolkit would abort the process.
bool HaveDisplay();

enum class WindowEnd { NoEngine, Ended };
// Creates the main window on the start address and runs its loop on this
// thread. NoEngine, at once and with nothing left behind, when the web engine
// is not usable; Ended when the loop has ended.
WindowEnd RunMainWindow(const std::string& url, bool autostart);

// The web view's data folder: <local state>/Quelt/Client/WebView2; empty
// when unknown.
std::string dataPath();

// Queues work for the UI thread, run in order; false (and never run) when
// there is no window loop or it has ended.
bool Dispatch(std::function<void()> fn);

// Runs fn on the UI thread and waits up to limit for its result; none when
// it could not be queued or did not answer in time.
template <class T>
std::optional<T> onUI(std::function<T()> fn, std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  bool queued = Dispatch([slot, fn = std::move(fn)] {
    T v = fn();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(v);
    slot->cv.notify_all();
  });
  if (!queued) return std::nullopt;
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); });
  return slot->value;
}

// From any task: queues showWindow when the window exists.
void ShowMainWindow();
// From any task: the window exists, is shown and is not minimised.
bool WindowVisible();
// From any task: saves the notes, then ends the loop;
// without a window the process ends at once.
void quitWindow();

// The sticky-note windows' host (sticky_qt.cpp), one for the process: the
// local API's StickyHost with its account, flush-request and drag abilities.
std::shared_ptr<server::StickyHost> NoteHost(std::shared_ptr<sticky::Store> store);

// UI thread only: restores a minimised window, else shows it, and raises it.
void showWindow();

// The tray (tray_qt.cpp). UI thread only.
bool installTray(std::function<void()> onOpen, std::function<void()> onExit);
bool trayInstalled();
void removeTray();

// UI thread, before the loop: connects to the notification service
// (notify_linux.cpp).
void initNotifications();

}  // namespace quelt::shell
