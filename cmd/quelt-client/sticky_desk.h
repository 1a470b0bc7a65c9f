// What the note windows need of the window manager, by native window id:
// staying off the task bar, stepping aside and coming back, and the active
// window's full-screen state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/sticky/sticky.h"

namespace quelt::shell {

class Desk {
 public:
  // A connection of its own to the display; none without one.
  static std::unique_ptr<Desk> Open();
  virtual ~Desk() = default;
  // Asks the window manager to keep the window off the task bar and pager.
  virtual void KeepOffTaskbar(uint64_t window) = 0;
  // Below other windows (aside) or above them again.
  virtual void SetAside(uint64_t window, bool aside) = 0;
  // The active window's rectangle when it is full screen; none otherwise or
  // when it cannot be read.
  virtual std::optional<sticky::Rect> ActiveFullscreen() = 0;
};

}  // namespace quelt::shell
