// Which appliance notes are on the desktop, where their windows stand and in
// which colour, for which account; plus the placement rules for note windows
// and the reload limiter of a note's renderer. No windows, no network; every
// Store operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace quelt::sticky {

// One note on the desktop.
struct Sticky {
  std::string note;        // the note's identifier on the appliance (the store's key)
  std::string collection;  // the notes collection it lives in
  int32_t x = 0;           // left edge of the window, screen pixels
  int32_t y = 0;           // top edge
  int32_t w = 0;           // outer width
  int32_t h = 0;           // outer height
  std::string color;       // "#rrggbb", or empty for the default paper

  bool operator==(const Sticky&) const = default;
};
Json ToJson(const Sticky& s);

// Add refuses a note that is already present and a 21st entry.
extern const Error ErrAlreadyOnDesktop;  // "sticky: the note is already on the desktop"
extern const Error ErrDesktopFull;       // "sticky: the desktop holds the most stickies it may"

inline constexpr size_t kMaxLoaded = 10;  // notes kept from the file at load
inline constexpr size_t kMaxNotes = 20;   // entries Add accepts

// The account the notes belong to: "user@authority", both trimmed and lowered;
// empty when both are empty.
std::string AccountOf(std::string_view authority, std::string_view user);

// LocalAppData()/Quelt/Client/stickies.json; empty when that folder is unknown.
std::string DefaultPath();

class Store {
 public:
  // Always gives a store for path; an unreadable or malformed file gives an
  // empty, unclaimed one and stays on disk until the next save. An empty path
  // gives a store that never saves. Failed saves are logged to log.
  static std::shared_ptr<Store> Load(std::string path, LogFunc log = nullptr);
  // The store Load makes of a file's text, with no file behind it (it never
  // saves).
  static std::shared_ptr<Store> Decode(std::string_view text);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  std::string Account() const;
  // Makes the store belong to account; returns the notes it dropped (all of
  // them when it belonged to another account, none when it was unclaimed).
  std::vector<Sticky> Claim(const std::string& account);
  // The notes in stacking order, most recently raised last.
  std::vector<Sticky> List() const;
  std::optional<Sticky> Get(const std::string& note) const;
  Error Add(const std::string& note, const std::string& collection, int32_t x, int32_t y, int32_t w, int32_t h,
            const std::string& color);
  // Saves only when the rectangle changed.
  bool Move(const std::string& note, int32_t x, int32_t y, int32_t w, int32_t h);
  void Raise(const std::string& note);
  void Paint(const std::string& note, const std::string& color);
  bool Remove(const std::string& note);

 private:
  Store(std::string path, LogFunc log) : path_(std::move(path)), log_(std::move(log)) {}
  void fill(std::string_view text);
  // Writes the whole store atomically; called with mu_ held. A failure leaves
  // the old file and is logged: the next save writes the list as it then stands.
  void saveLocked() const;
  std::vector<Sticky>::iterator findLocked(const std::string& note);

  const std::string path_;
  const LogFunc log_;
  mutable std::mutex mu_;
  std::string account_;
  std::vector<Sticky> list_;
};

// Screen rectangles as left, top, right, bottom (right and bottom exclusive).
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};
struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A position for a new w x h note: beside the main window when there is room,
// else cascading from the work area's top-right corner, avoiding positions
// where an existing note already stands.
Point Place(const std::vector<Sticky>& existing, Rect work, std::optional<Rect> mainWindow, int32_t w, int32_t h);

// Whether a remembered rectangle can be used as it is on this work area.
bool Restorable(Rect work, const Sticky& s);

// Limits reloads of one note window to three in any 60 seconds. Not locked:
// it belongs to one window and is used on the UI thread only.
class Reloads {
 public:
  using Clock = std::chrono::steady_clock;
  bool Allow(Clock::time_point now);

 private:
  std::vector<Clock::time_point> at_;
};

}  // namespace quelt::sticky
