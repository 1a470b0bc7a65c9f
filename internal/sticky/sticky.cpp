/*
 * Keeps the list of notes shown on the desktop, with a newly added or raised note last, and saves
 * it as JSON when it changes. The store belongs to one account at a time; its public methods lock
 * a mutex and then call helpers that expect it held. Loading tolerates bad input: a broken entry
 * is skipped, and an unusable file gives an empty store. The rest works without the store and
 * decides where a new note goes, whether a saved position can still be used and how often a reload
 * may happen.
 */
#include "internal/sticky/sticky.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"

namespace quelt::sticky {

const Error ErrAlreadyOnDesktop = Error::New("sticky: the note is already on the desktop");
const Error ErrDesktopFull = Error::New("sticky: the desktop holds the most stickies it may");

namespace {

// Far above what kMaxLoaded notes take; a larger file is not one of ours.
constexpr size_t kMaxFile = 16 << 20;

// Placement constants.
constexpr int kSteps = 20;
constexpr int32_t kStep = 32;
constexpr int32_t kMargin = 24;
// Smaller than kStep, so two neighbouring steps of a cascade never count as the same spot.
constexpr int32_t kOnTop = 16;

// The smallest remembered window that is shown as it is, and how much of it
// must stay reachable on the work area.
constexpr int32_t kMinW = 180;
constexpr int32_t kMinH = 140;
constexpr int32_t kKeepVisibleX = 160;
constexpr int32_t kKeepVisibleY = 48;
constexpr int32_t kFarOff = -29999;  // where a minimised window is parked

constexpr auto kReloadWindow = std::chrono::seconds(60);
constexpr size_t kReloadsPerWindow = 3;

// A missing or null key leaves out as it was. A number written with a fraction, even 3.0, is
// refused.
Error readInt32(const Json& obj, const char* key, int32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Errorf("sticky: %s is not an integer", key);
  // Values above the signed 64-bit range would turn negative when read as int64_t, so unsigned
  // numbers are compared as unsigned.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return Errorf("sticky: %s is out of range", key);
    out = static_cast<int32_t>(v);
    return {};
  }
  auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return Errorf("sticky: %s is out of range", key);
  }
  out = static_cast<int32_t>(v);
  return {};
}

struct FileRecord {
  std::string account;
  std::vector<Sticky> stickies;
  std::vector<std::string> damaged;  // entries set aside, with why
};

// One stored entry; an error when a field has the wrong type or range.
Result<Sticky> decodeEntry(const Json& item) {
  if (!item.is_object()) return Error::New("sticky: an entry is not an object");
  Sticky s;
  JsonReader ir(item);
  ir.Str("note", s.note).Str("collection", s.collection).Str("color", s.color);
  if (ir.err()) return ir.err();
  for (auto [key, field] : {std::pair{"x", &s.x}, {"y", &s.y}, {"w", &s.w}, {"h", &s.h}}) {
    if (auto e = readInt32(item, key, *field)) return e;
  }
  return s;
}

Result<FileRecord> decodeFile(std::string_view text) {
  auto [j, err] = JsonParse(text);
  if (err) return err;
  if (!j.is_object()) return Error::New("sticky: the file is not an object");
  FileRecord rec;
  JsonReader r(j);
  r.Str("account", rec.account);
  if (r.err()) return r.err();
  const Json* list = r.Raw("stickies");
  if (!list) return rec;
  if (!list->is_array()) return Error::New("sticky: stickies is not a list");
  for (const auto& item : *list) {
    if (item.is_null()) {
      // Leaves an empty record, which fill drops later because its note is empty; it isn't logged
      // as damage.
      rec.stickies.emplace_back();
      continue;
    }
    // A damaged entry is set aside; the others still come back.
    auto [s, bad] = decodeEntry(item);
    if (bad) {
      std::string shown = JsonDump(item);
      if (shown.size() > 300) shown = shown.substr(0, 300) + "…";
      rec.damaged.push_back(bad.message() + ": " + shown);
      continue;
    }
    rec.stickies.push_back(std::move(s));
  }
  return rec;
}



std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool overlaps(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Both axes must be closer than 16: a note 15 right and 15 down is in the way, one 16 right is
// not. The 64-bit difference can't overflow.
bool taken(const std::vector<Sticky>& existing, int64_t x, int64_t y) {
  for (const auto& s : existing) {
    if (std::llabs(int64_t{s.x} - x) < kOnTop && std::llabs(int64_t{s.y} - y) < kOnTop) return true;
  }
  return false;
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

Json ToJson(const Sticky& s) {
  Json j;
  j["note"] = s.note;
  j["collection"] = s.collection;
  j["x"] = s.x;
  j["y"] = s.y;
  j["w"] = s.w;
  j["h"] = s.h;
  JsonSetOmitEmpty(j, "color", s.color);
  return j;
}

std::string AccountOf(std::string_view authority, std::string_view user) {
  std::string a = ToLowerASCII(TrimSpace(authority));
  std::string u = ToLowerASCII(TrimSpace(user));
  if (a.empty() && u.empty()) return "";
  return u + "@" + a;
}

std::string DefaultPath() {
  auto [dir, err] = LocalAppData();
  if (err || dir.empty()) return "";
  return JoinPath({dir, "Quelt", "Client", "stickies.json"});
}

// Reports no error: when the file can't be read or parsed the store starts empty and keeps its
// path for later saves.
std::shared_ptr<Store> Store::Load(std::string path, LogFunc log) {
  std::shared_ptr<Store> s(new Store(std::move(path), std::move(log)));
  if (s->path_.empty()) return s;
  auto [text, rerr] = ReadFileLimited(s->path_, kMaxFile);
  if (rerr) return s;
  s->fill(text);
  return s;
}

std::shared_ptr<Store> Store::Decode(std::string_view text) {
  std::shared_ptr<Store> s(new Store("", nullptr));
  s->fill(text);
  return s;
}

void Store::fill(std::string_view text) {
  auto [rec, err] = decodeFile(text);
  if (err) return;

  if (log_) {
    for (const auto& d : rec.damaged) log_("sticky: a damaged entry of " + path_ + " was set aside (" + d + ")");
  }
  std::lock_guard lock(mu_);
  account_ = rec.account;
  for (auto& entry : rec.stickies) {
    if (entry.note.empty() || entry.collection.empty()) continue;
    // A later entry for the same note wins and takes the later place.
    auto it = findLocked(entry.note);
    if (it != list_.end()) list_.erase(it);
    list_.push_back(std::move(entry));
  }
  // Counted after duplicates are gone. The excess is cut from the front, so the latest places
  // survive, and the shorter list is saved at once.
  if (list_.size() > kMaxLoaded) {
    list_.erase(list_.begin(), list_.end() - static_cast<std::ptrdiff_t>(kMaxLoaded));
    saveLocked();
  }
}

// The caller holds mu_, and the iterator is good only until list_ next changes.
std::vector<Sticky>::iterator Store::findLocked(const std::string& note) {
  return std::find_if(list_.begin(), list_.end(), [&](const Sticky& s) { return s.note == note; });
}

std::string Store::Account() const {
  std::lock_guard lock(mu_);
  return account_;
}

// Switching from one account to another empties the list and hands the old notes to the caller.
// Notes held under no account are kept and pass to the new one. Claiming the same account again
// changes and saves nothing.
std::vector<Sticky> Store::Claim(const std::string& account) {
  std::lock_guard lock(mu_);
  if (account == account_) return {};
  std::vector<Sticky> dropped;
  if (!account_.empty()) dropped.swap(list_);
  account_ = account;
  saveLocked();
  return dropped;
}

std::vector<Sticky> Store::List() const {
  std::lock_guard lock(mu_);
  return list_;
}

std::optional<Sticky> Store::Get(const std::string& note) const {
  std::lock_guard lock(mu_);
  for (const auto& s : list_) {
    if (s.note == note) return s;
  }
  return std::nullopt;
}

Error Store::Add(const std::string& note, const std::string& collection, int32_t x, int32_t y, int32_t w, int32_t h,
                 const std::string& color) {
  std::lock_guard lock(mu_);
  // Tested before the limit, so a note already shown gets its own error on a full desktop too.
  if (findLocked(note) != list_.end()) return ErrAlreadyOnDesktop;
  if (list_.size() >= kMaxNotes) return ErrDesktopFull;
  list_.push_back(Sticky{note, collection, x, y, w, h, color});
  saveLocked();
  return {};
}

bool Store::Move(const std::string& note, int32_t x, int32_t y, int32_t w, int32_t h) {
  std::lock_guard lock(mu_);
  auto it = findLocked(note);
  if (it == list_.end()) return false;
  if (it->x == x && it->y == y && it->w == w && it->h == h) return true;
  it->x = x;
  it->y = y;
  it->w = w;
  it->h = h;
  saveLocked();
  return true;
}

void Store::Raise(const std::string& note) {
  std::lock_guard lock(mu_);
  auto it = findLocked(note);
  if (it == list_.end() || it + 1 == list_.end()) return;
  // Raising A in A, B, C gives B, C, A, so the others keep their order.
  std::rotate(it, it + 1, list_.end());
  saveLocked();
}

void Store::Paint(const std::string& note, const std::string& color) {
  std::lock_guard lock(mu_);
  auto it = findLocked(note);
  if (it == list_.end() || it->color == color) return;
  it->color = color;
  saveLocked();
}

bool Store::Remove(const std::string& note) {
  std::lock_guard lock(mu_);
  auto it = findLocked(note);
  if (it == list_.end()) return false;
  list_.erase(it);
  saveLocked();
  return true;
}

// The caller holds mu_, so the file is written and log_ called under the lock. A failure is only
// logged and the list in memory stands; since the whole list is written each time, the next
// successful save catches up.
void Store::saveLocked() const {
  if (path_.empty()) return;
  Json doc = Json::object();
  JsonSetOmitEmpty(doc, "account", account_);
  Json arr = Json::array();
  for (const auto& s : list_) arr.push_back(ToJson(s));
  doc["stickies"] = std::move(arr);
  std::string text = JsonDumpIndent(doc, 2) + "\n";

  Error err = MakeDirs(dirOf(path_), 0700);
  if (!err) err = WriteFileAtomic(path_, text, 0600);
  if (err && log_) log_("sticky: saving the notes: " + err.message());
}

// Tries the wider side of the main window first, then the right edge of the work area. With a work
// area of 1920 by 1040 and a main window from x 100 to 900, a note of 300 by 200 goes to 924, 24,
// or to 956, 56 if that spot is taken.
Point Place(const std::vector<Sticky>& existing, Rect work, std::optional<Rect> mainWindow, int32_t w, int32_t h) {
  // 64-bit arithmetic: screen coordinates near the limits must not wrap.
  const int64_t W = w, H = h;
  if (mainWindow && overlaps(*mainWindow, work)) {
    const Rect& m = *mainWindow;
    bool left = int64_t{m.left} - work.left > int64_t{work.right} - m.right;
    for (int i = 0; i < kSteps; i++) {
      int64_t x = left ? int64_t{m.left} - W - kMargin - int64_t{kStep} * i : int64_t{m.right} + kMargin + int64_t{kStep} * i;
      int64_t y = int64_t{work.top} + kMargin + int64_t{kStep} * i;
      // Later steps only go further out and down, so the first that doesn't fit ends the search.
      if (x < work.left || x + W > work.right || y + H > work.bottom) break;
      bool onMain = x < m.right && m.left < x + W && y < m.bottom && m.top < y + H;
      if (onMain || taken(existing, x, y)) continue;
      return Point{clamp32(x), clamp32(y)};
    }
  }
  Point first;
  for (int i = 0; i < kSteps; i++) {
    int64_t x = int64_t{work.right} - W - kMargin - int64_t{kStep} * i;
    // The left limit is applied last, so a note wider than the work area keeps its left edge on
    // it: width 300 on 0 to 200 gives -124, then 0.
    x = std::max<int64_t>(std::min<int64_t>(x, int64_t{work.right} - W), work.left);
    int64_t y = int64_t{work.top} + kMargin + int64_t{kStep} * i;
    y = std::max<int64_t>(std::min<int64_t>(y, int64_t{work.bottom} - H), work.top);
    Point p{clamp32(x), clamp32(y)};
    // Kept for when all 20 spots are taken: the note then goes to the corner, even on top of
    // another.
    if (i == 0) first = p;
    if (!taken(existing, x, y)) return p;
  }
  return first;
}

// On a work area from 0 to 1920, x may be at most 1760, which leaves 160 reachable, and a note 180
// wide may start no further left than -20. The top edge must not lie above the work area.
bool Restorable(Rect work, const Sticky& s) {
  const int64_t X = s.x, Y = s.y, W = s.w, H = s.h;
  return W >= kMinW && H >= kMinH && int64_t{work.right} - work.left >= W && int64_t{work.bottom} - work.top >= H &&
         X >= kFarOff && Y >= kFarOff && work.right >= X + kKeepVisibleX && X + W - kKeepVisibleX >= work.left &&
         Y >= work.top && work.bottom >= Y + kKeepVisibleY;
}

// A sliding window in which refusals don't count: after calls at 0, 10 and 20 s one at 30 s is
// refused, and at 60 s the first has expired, so one is let through.
bool Reloads::Allow(Clock::time_point now) {
  std::erase_if(at_, [&](Clock::time_point t) { return now - t >= kReloadWindow; });
  if (at_.size() >= kReloadsPerWindow) return false;
  at_.push_back(now);
  return true;
}

}  // namespace quelt::sticky
