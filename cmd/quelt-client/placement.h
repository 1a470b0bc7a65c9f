// Where the main window goes: the saved place when it is still usable,
// otherwise the bottom-right corner of the primary screen's work area.
#pragma once

#include <optional>
#include <vector>

#include "internal/window/window.h"

namespace quelt::shell {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect geometry;  // the whole monitor
  Rect work;      // without panels and docks
};

// Positions below this are the minimised window's placeholder coordinates.
inline constexpr int kMinUsable = -29999;
inline constexpr int kCornerGap = 24;

// Whether a window of w×h at the saved place is reachable on one of the
// screens: the screen it overlaps most keeps 160 pixels of its width inside
// the work area on either side, its top edge not above the work area, and 48
// pixels of its top above the work area's bottom.
bool Restorable(window::Pos p, int w, int h, const std::vector<Screen>& screens);

// Top-left for a w×h window at the work area's bottom-right, kCornerGap away
// from both edges, never beyond the work area's left or top.
window::Pos BottomRight(const Rect& work, int w, int h);

// The place for the window at start: the saved one when restorable, else the
// bottom-right of the primary work area; none when neither is known.
std::optional<window::Pos> PlaceWindow(const std::optional<window::Pos>& saved, int w, int h,
                                       const std::vector<Screen>& screens, const std::optional<Rect>& primaryWork);

}  // namespace quelt::shell
