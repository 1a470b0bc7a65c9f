/*
 * Pure decisions about note windows, plus the locked state that tracks save requests. NoteGeometry
 * keeps a remembered rectangle if one screen accepts it and otherwise asks sticky::Place for a new
 * spot. Closes and the quit flush draw their numbers from one counter in FlushBook, so an answer's
 * number tells which request it belongs to. A close goes through BeginClose, Answer and TakeClose,
 * with Complete on the CloseWait releasing whoever waits; Forget ends it early when the window
 * goes away.
 */
#include "cmd/quelt-client/sticky_rules.h"

#include <algorithm>

#include "internal/base/url.h"

namespace quelt::shell {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool contains(const sticky::Rect& outer, const sticky::Rect& r) {
  return r.left >= outer.left && r.top >= outer.top && r.right <= outer.right && r.bottom <= outer.bottom;
}

// Widening to 64 bits keeps the differences and the area from overflowing. Rectangles that merely
// touch give a width or height of 0 and count as not overlapping.
int64_t overlap(const sticky::Rect& a, const sticky::Rect& b) {
  int64_t w = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
  int64_t h = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// The screen holding the larger part of r, or -1.
int screenOf(const sticky::Rect& r, const std::vector<NoteScreen>& screens) {
  int best = -1;
  int64_t most = 0;
  for (size_t i = 0; i < screens.size(); i++) {
    int64_t a = overlap(r, screens[i].geometry);
    // The strict comparison leaves -1 when nothing overlaps and gives a tie to the earlier screen.
    if (a > most) {
      most = a;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace

std::optional<uint32_t> ParseColour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  uint32_t v = 0;
  for (char c : text.substr(1)) {
    int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    // Each digit shifts in four bits: "#2a333c" goes 0x2, 0x2a, 0x2a3 and ends as 0x2a333c.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::string DefaultPaper(bool lightTheme) { return lightTheme ? "#e7eaed" : "#2a333c"; }

bool DarkPaper(uint32_t rgb) {
  uint32_t r = rgb >> 16 & 0xff, g = rgb >> 8 & 0xff, b = rgb & 0xff;
  // The weights add up to 1000, so grey 128 gives 128000 and is dark, while grey 129 gives 129000
  // and is not.
  return 299 * r + 587 * g + 114 * b < 128001;
}

std::string NotePageAddress(std::string_view base, std::string_view token, std::string_view note,
                            std::string_view collection, std::string_view chrome) {
  return std::string(base) + "/sticky.html?token=" + QueryEscape(token) + "&note=" + QueryEscape(note) +
         "&collection=" + QueryEscape(collection) + "&chrome=" + QueryEscape(chrome);
}

sticky::Rect NoteGeometry(const std::optional<sticky::Sticky>& remembered, const std::vector<NoteScreen>& screens,
                          std::optional<sticky::Rect> mainWindow, std::optional<sticky::Rect> mainWork,
                          std::optional<sticky::Rect> primaryWork, const std::vector<sticky::Sticky>& others) {
  if (remembered) {
    const sticky::Sticky& s = *remembered;
    sticky::Rect r{s.x, s.y, static_cast<int32_t>(int64_t{s.x} + s.w), static_cast<int32_t>(int64_t{s.y} + s.h)};
    for (const NoteScreen& screen : screens) {
      // Both tests must pass on the same screen, so a rectangle straddling two screens is placed
      // anew.
      if (contains(screen.geometry, r) && sticky::Restorable(screen.work, s)) return r;
    }
  }
  sticky::Rect work = mainWork ? *mainWork : primaryWork ? *primaryWork : sticky::Rect{0, 0, 1024, 768};
  std::vector<sticky::Sticky> rest;
  for (const auto& o : others) {
    // The note's own old entry is left out, or it would be placed away from itself.
    if (!remembered || o.note != remembered->note) rest.push_back(o);
  }
  sticky::Point p = sticky::Place(rest, work, mainWindow, kNoteWidth, kNoteHeight);
  return {p.x, p.y, p.x + kNoteWidth, p.y + kNoteHeight};
}

bool CoversNotes(const sticky::Rect& fullscreen, const std::vector<sticky::Rect>& notes,
                 const std::vector<NoteScreen>& screens) {
  int screen = screenOf(fullscreen, screens);
  if (screen < 0) return false;
  return std::any_of(notes.begin(), notes.end(), [&](const sticky::Rect& n) { return screenOf(n, screens) == screen; });
}

void CloseWait::Complete(bool closed) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = closed;
  cv_.notify_all();
}

std::optional<bool> CloseWait::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate also covers a Complete that came before the wait, and spurious wakeups.
  cv_.wait_for(lock, limit, [&] { return closed_.has_value(); });
  return closed_;
}

std::pair<std::shared_ptr<CloseWait>, bool> FlushBook::BeginClose(const std::string& note) {
  std::lock_guard lock(mu_);
  auto it = closing_.find(note);
  if (it != closing_.end()) return {it->second, false};
  // Incrementing first makes 1 the lowest number, which leaves 0 free to mean "no number" in
  // Answer.
  auto wait = std::make_shared<CloseWait>(++requests_);
  closing_[note] = wait;
  return {wait, true};
}

std::shared_ptr<CloseWait> FlushBook::TakeClose(const std::string& note, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = closing_.find(note);
  // The number check keeps a caller holding an old id from detaching a newer close of the same
  // note.
  if (it == closing_.end() || it->second->id() != id) return nullptr;
  auto wait = it->second;
  closing_.erase(it);
  return wait;
}

std::optional<uint64_t> FlushBook::StartQuit(const std::vector<std::string>& notes) {
  std::lock_guard lock(mu_);
  if (flushing_) return quitRequest_;
  if (notes.empty()) return std::nullopt;
  flushing_.emplace(notes.begin(), notes.end());
  quitRequest_ = ++requests_;
  return quitRequest_;
}

bool FlushBook::WaitQuit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return !flushing_ || flushing_->empty(); });
}

// The caller must hold mu_.
void FlushBook::dropLocked(const std::string& note) {
  if (!flushing_) return;
  flushing_->erase(note);
  if (flushing_->empty()) cv_.notify_all();
}

uint64_t FlushBook::Answer(const std::string& note, uint64_t request) {
  std::lock_guard lock(mu_);
  // With close 1 and quit 2 pending for a note, answer 1 returns 1 and leaves the flush alone,
  // answer 2 only drops the note from the flush, and answer 0 does both. The close stays pending
  // until TakeClose or Forget removes it.
  if (flushing_ && (request == 0 || request == quitRequest_)) dropLocked(note);
  auto it = closing_.find(note);
  if (it == closing_.end()) return 0;
  if (request != 0 && request != it->second->id()) return 0;
  return it->second->id();
}

void FlushBook::Forget(const std::string& note) {
  std::shared_ptr<CloseWait> wait;
  {
    std::lock_guard lock(mu_);
    dropLocked(note);
    auto it = closing_.find(note);
    if (it != closing_.end()) {
      wait = it->second;
      closing_.erase(it);
    }
  }
  // Runs after mu_ is released, so the two locks are never nested here; the local shared_ptr keeps
  // the wait alive after the erase.
  if (wait) wait->Complete(true);
}

}  // namespace quelt::shell
