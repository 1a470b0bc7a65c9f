// The note windows' rules without a toolkit: paper colours, the page's
// address, where a window goes, when notes step aside, and the bookkeeping of
// the save requests a closing or quitting client sends the note pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sticky/sticky.h"

namespace quelt::shell {

inline constexpr int kNoteWidth = 280;
inline constexpr int kNoteHeight = 280;
inline constexpr int kNoteMinWidth = 180;
inline constexpr int kNoteMinHeight = 140;
inline constexpr int kNoteLimit = 10;
inline constexpr int kNoteBorder = 5;  // the resize border around the page

// "#rrggbb" as 0xRRGGBB; none for anything else.
std::optional<uint32_t> ParseColour(std::string_view text);
// The default paper: light or dark after the desktop's theme.
std::string DefaultPaper(bool lightTheme);
// Whether text on this paper needs to be light.
bool DarkPaper(uint32_t rgb);

// base + "/sticky.html?token=…&note=…&collection=…&chrome=…", values escaped.
std::string NotePageAddress(std::string_view base, std::string_view token, std::string_view note,
                            std::string_view collection, std::string_view chrome);

// A screen as the note windows see it (left, top, right, bottom).
struct NoteScreen {
  sticky::Rect geometry;
  sticky::Rect work;
};

// The rectangle of a note window: the remembered one when a screen holds it
// and it is usable there; otherwise a fresh place of the default size on the
// main window's screen (else the primary, else 0,0,1024,768), beside the main
// window when it is shown, away from the other notes.
sticky::Rect NoteGeometry(const std::optional<sticky::Sticky>& remembered, const std::vector<NoteScreen>& screens,
                          std::optional<sticky::Rect> mainWindow, std::optional<sticky::Rect> mainWork,
                          std::optional<sticky::Rect> primaryWork, const std::vector<sticky::Sticky>& others);

// Whether notes step aside for a full-screen window: it shares a screen with
// one of the notes (the screen that holds the larger part of each).
bool CoversNotes(const sticky::Rect& fullscreen, const std::vector<sticky::Rect>& notes,
                 const std::vector<NoteScreen>& screens);

// A close request waiting for its page: fired once with whether the window
// was closed.
class CloseWait {
 public:
  explicit CloseWait(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }
  void Complete(bool closed);
  // The outcome, or none when it did not come within limit.
  std::optional<bool> Wait(std::chrono::milliseconds limit);

 private:
  const uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> closed_;
};

// Request numbers, pending closes and the quit flush. Thread-safe.
class FlushBook {
 public:
  // The note's pending close, or a new one with the next request number
  // (fresh is then true).
  std::pair<std::shared_ptr<CloseWait>, bool> BeginClose(const std::string& note);
  // Detaches and returns the note's pending close when its number is id.
  std::shared_ptr<CloseWait> TakeClose(const std::string& note, uint64_t id);
  // Starts the quit flush over the notes and returns its request number; the
  // running one's number when one runs; none without notes.
  std::optional<uint64_t> StartQuit(const std::vector<std::string>& notes);
  // Whether every note of the quit flush answered within limit.
  bool WaitQuit(std::chrono::milliseconds limit);
  // A page's answer: drops the note from the quit flush when the request is 0
  // or the quit's number; returns the number of the pending close it answers
  // (0 when none).
  uint64_t Answer(const std::string& note, uint64_t request);
  // The note's window is gone: out of the quit flush, its pending close
  // completed as closed.
  void Forget(const std::string& note);

 private:
  void dropLocked(const std::string& note);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requests_ = 0;
  std::map<std::string, std::shared_ptr<CloseWait>> closing_;
  std::optional<std::set<std::string>> flushing_;
  uint64_t quitRequest_ = 0;
};

}  // namespace quelt::shell
