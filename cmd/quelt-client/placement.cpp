/*
 * Chooses the window's start position from the saved one and the current screens. PlaceWindow
 * keeps a saved place that Restorable accepts and otherwise falls back to BottomRight. Sums are
 * done in 64 bits, so extreme saved coordinates cannot overflow an int.
 */
#include "cmd/quelt-client/placement.h"

#include <algorithm>
#include <cstdint>

namespace quelt::shell {

namespace {

int64_t overlap(const Rect& a, int64_t x, int64_t y, int64_t w, int64_t h) {
  int64_t left = std::max<int64_t>(a.x, x), right = std::min<int64_t>(int64_t{a.x} + a.w, x + w);
  int64_t top = std::max<int64_t>(a.y, y), bottom = std::min<int64_t>(int64_t{a.y} + a.h, y + h);
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

}  // namespace

bool Restorable(window::Pos p, int w, int h, const std::vector<Screen>& screens) {
  if (p.X < kMinUsable || p.Y < kMinUsable) return false;
  const Screen* best = nullptr;
  int64_t bestArea = 0;
  for (const Screen& s : screens) {
    int64_t a = overlap(s.geometry, p.X, p.Y, w, h);
    // The strict comparison lets the first screen win a tie and leaves best null when the window
    // touches none.
    if (a > bestArea) {
      bestArea = a;
      best = &s;
    }
  }
  if (!best) return false;
  const Rect& work = best->work;
  int64_t x = p.X, y = p.Y;
  int64_t workRight = int64_t{work.x} + work.w, workBottom = int64_t{work.y} + work.h;
  // With a work area of 1920×1040 at 0,0 and a window 800 wide, x may run from -640 to 1760 and y
  // from 0 to 992.
  return workRight >= x + 160 && x + w - 160 >= work.x && y >= work.y && workBottom >= y + 48;
}

window::Pos BottomRight(const Rect& work, int w, int h) {
  int64_t x = int64_t{work.x} + work.w - w - kCornerGap;
  int64_t y = int64_t{work.y} + work.h - h - kCornerGap;
  // An 800×600 window in a 1920×1040 area at 0,0 lands at 1096,416; one 2000 wide would get x =
  // -104 and is held at 0.
  return {static_cast<int32_t>(std::max<int64_t>(x, work.x)), static_cast<int32_t>(std::max<int64_t>(y, work.y))};
}

std::optional<window::Pos> PlaceWindow(const std::optional<window::Pos>& saved, int w, int h,
                                       const std::vector<Screen>& screens, const std::optional<Rect>& primaryWork) {
  if (saved && Restorable(*saved, w, h, screens)) return saved;
  if (primaryWork) return BottomRight(*primaryWork, w, h);
  return std::nullopt;
}

}  // namespace quelt::shell
