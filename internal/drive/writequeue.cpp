// The write queue: which locations wait to go to the appliance, and when.
#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/drive/conflicts.h"
#include "internal/drive/provider.h"

namespace quelt::drive {

namespace {

using namespace std::chrono_literals;

// The longest single sleep of drainLoop; an entry that falls due sooner shortens it.
constexpr auto kTick = 5s;
constexpr auto kRetryFull = 5min;
constexpr auto kRetryBusy = 2min;
constexpr auto kRetryConflict = 15min;
constexpr auto kRetryOther = 30s;
constexpr auto kRetryRestore = 30s;
constexpr size_t kPendingFileLimit = 64 << 20;

// Depth of a path, slashes plus one: "a" gives 1 and "a/b/c" gives 3. take() uses it to send the
// shallowest entry first.
size_t segments(const std::string& path) { return std::count(path.begin(), path.end(), '/') + 1; }

}  // namespace

WriteQueue::WriteQueue(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// A repeated event overwrites the due time, so a location that keeps changing is put off until
// kSettle passes without an event. The same overwrite cuts a long retry delay short. An empty
// share or path is refused with false and never stored.
bool WriteQueue::enqueue(const Location& at) {
  if (at.Share.empty() || at.Path.empty()) return false;
  auto due = now() + kSettle;
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_[at] = due;
    // The flag keeps the event for a drainer that is not waiting yet; the notification alone would
    // be lost on it.
    woken_ = true;
  }
  cv_.notify_one();
  return true;
}

// Takes the due time as given, with no settling, and leaves woken_ alone: drainLoop learns of the
// new time from nextDue() before its next sleep.
void WriteQueue::retryAt(const Location& at, Clock::time_point due) {
  if (at.Share.empty() || at.Path.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  pending_[at] = due;
}

// The caller holds mu_. Only the parents are looked up, not the location itself: for "a/b/c" that
// is "a/b", then "a".
bool WriteQueue::folderQueuedLocked(const Location& at) const {
  for (Location p = at.Parent(); !p.Share.empty() && !p.Path.empty(); p = p.Parent())
    if (pending_.count(p)) return true;
  return false;
}

bool WriteQueue::folderQueued(const Location& at) const {
  std::lock_guard<std::mutex> l(mu_);
  return folderQueuedLocked(at);
}

// The entry leaves the queue here, so a caller that fails to send it has to put it back with
// retryAt().
std::optional<Location> WriteQueue::take() {
  auto t = now();
  std::lock_guard<std::mutex> l(mu_);
  auto best = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // A queued folder holds back what lies below it even when the folder is not due yet; otherwise
    // a file could go before the folder it belongs in.
    if (it->second > t || folderQueuedLocked(it->first)) continue;
    if (best == pending_.end() || segments(it->first.Path) < segments(best->first.Path)) best = it;
  }
  if (best == pending_.end()) return std::nullopt;
  // Copied first, because erasing the node destroys the key that best points to.
  Location at = best->first;
  pending_.erase(best);
  return at;
}

// Renames the entry at from and those below it, keeping their due times. Renamed entries are
// collected apart and put in after the scan; inserted at once, "a" moved to "a/b" would sort later
// in the map, match again and be renamed again.
void WriteQueue::move(const Location& from, const Location& to) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::pair<Location, Clock::time_point>> moved;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Location& at = it->first;
    bool self = at.Share == from.Share && at.Path == from.Path;
    // With from "a", the slash test accepts "a/x" and rejects the sibling "ab". The size test
    // before it keeps the index in range.
    bool below = at.Share == from.Share && at.Path.size() > from.Path.size() && at.Path[from.Path.size()] == '/' &&
                 at.Path.compare(0, from.Path.size(), from.Path) == 0;
    // An empty from.Path stands for the whole share, which the slash test above cannot recognise.
    if (from.Path.empty()) below = at.Share == from.Share && !self;
    if (!self && !below) {
      ++it;
      continue;
    }
    // With from "a" and to "in/a", "a/y/z" leaves the rest "y/z" and becomes "in/a/y/z".
    std::string rest = self ? "" : at.Path.substr(from.Path.empty() ? 0 : from.Path.size() + 1);
    std::string path = self ? to.Path : (to.Path.empty() ? rest : to.Path + "/" + rest);
    moved.emplace_back(Location{to.Share, path}, it->second);
    it = pending_.erase(it);
  }
  for (auto& [at, due] : moved)
    if (!at.Share.empty() && !at.Path.empty()) pending_[at] = due;
}

// Returns true only when enqueue() set the flag, and clears it, so several events before one call
// count as a single wake-up. A timeout or an ended context alone gives false.
bool WriteQueue::waitWake(const Context& ctx, std::chrono::milliseconds d) {
  auto unregister = ctx.AfterFunc([this] {
    {
      // Taking the lock for a moment keeps the notification from falling between the waiter's
      // check of ctx.Done() and its sleep, where it would be missed.
      std::lock_guard<std::mutex> l(mu_);
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  bool woken = cv_.wait_for(l, d, [&] { return woken_ || ctx.Done(); });
  bool was = woken_;
  woken_ = false;
  // Released before unregister(), since the callback locks mu_ too: waiting for a running callback
  // with the lock held would never end.
  l.unlock();
  unregister();
  return woken && was;
}

std::map<Location, WriteQueue::Clock::time_point> WriteQueue::pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return pending_;
}

// Looks at every entry, because the map is ordered by location and not by time.
std::optional<WriteQueue::Clock::time_point> WriteQueue::nextDue() const {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<Clock::time_point> first;
  for (auto& [at, due] : pending_)
    if (!first || due < *first) first = due;
  return first;
}

void Provider::enqueue(const Location& at) {
  if (!queue_.enqueue(at)) return;
  // A conflicted file still being worked on is not put back under its user.
  conflicts().touch(at);
  tracef("drive: queued %s, to be looked at in %s", describe(at).c_str(), "2s");
}

std::string Provider::pendingFile() const { return cfapi::StoreFor(root_) + "/pending.json"; }

// Written by the drain task only, whenever the set of locations changed: a
// crash loses at most the events since its last wake-up, and the adoption
// sweep finds those.
void Provider::persistPending() {
  // Held across snapshot, file write and the update of persisted_, so two calls cannot interleave.
  // writeMu_ is let go during the file write.
  std::lock_guard<std::mutex> pl(persistMu_);
  std::set<Location> now;
  for (auto& [at, due] : queue_.pending()) now.insert(at);
  {
    std::lock_guard<std::mutex> l(writeMu_);
    // take() has already removed this location from the queue, so without this line a crash during
    // its upload would leave it out of the file.
    if (inFlight_) now.insert(*inFlight_);
    for (auto& [at, rec] : unmarked_) now.insert(at);
    // Only the set of locations is compared; a changed due time alone causes no write.
    if (now == persisted_) return;
  }
  Json list = Json::array();
  for (auto& at : now) list.push_back(Json::array({at.Share, at.Path}));
  if (Error err = WriteFileAtomic(pendingFile(), JsonDump(list), 0600)) {
    logf("drive: cannot note what waits to be sent: %s", err.c_str());
    // persisted_ stays as it was, so the next call sees a difference and tries again.
    return;
  }
  std::lock_guard<std::mutex> l(writeMu_);
  persisted_ = std::move(now);
}

void Provider::restorePending() {
  auto [text, err] = ReadFileLimited(pendingFile(), kPendingFileLimit);
  if (err) {
    if (!IsNotExist(err)) logf("drive: cannot read what waited to be sent: %s", err.c_str());
    return;
  }
  auto [list, perr] = JsonParse(text);
  if (perr || !list.is_array()) {
    logf("drive: %s is unreadable; the adoption sweep finds unsent files instead", pendingFile().c_str());
    return;
  }
  size_t n = 0;
  for (auto& e : list) {
    // A malformed element is skipped by itself and the rest of the list still counts.
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) continue;
    Location at{e[0].get<std::string>(), e[1].get<std::string>()};
    if (queue_.enqueue(at)) ++n;
  }
  if (n) logf("drive: %zu location(s) waited to be sent since the last run; queued again", n);
}

void Provider::drainLoop(Context ctx) {
  // Has to come before the first persistPending(), which would replace the saved list with what
  // the queue holds by then.
  restorePending();
  while (!ctx.Done()) {
    // The tick, or sooner when something falls due before it.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
    if (auto due = queue_.nextDue()) {
      // The cast drops fractions, so 1 ms is added to avoid waking just before the due time:
      // 1500.7 ms becomes 1501. An overdue entry gives a value below 1, which the clamp raises to
      // 1 ms.
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now()) + 1ms;
      wait = std::clamp(until, std::chrono::milliseconds(1), wait);
    }
    queue_.waitWake(ctx, wait);
    if (ctx.Done()) break;
    // Saved before the drain so that new events are on disk while uploads run, and again after it
    // so that sent locations drop out.
    persistPending();
    drain(ctx);
    persistPending();
  }
}

// Works until take() has nothing ready. A failure does not end the loop: the location is queued
// again with a delay that depends on the error.
void Provider::drain(const Context& ctx) {
  while (!ctx.Done()) {
    auto next = queue_.take();
    if (!next) return;
    const Location at = *next;
    {
      std::lock_guard<std::mutex> l(writeMu_);
      inFlight_ = at;
    }
    Error err = writeBack(ctx, at);
    auto t = now();
    std::string where = describe(at);
    if (!err) {
      noteRoom(at);
    } else if (ctx.Done()) {
      // Stopped under it: it goes again at the next start.
      queue_.retryAt(at, t);
    } else if (Is(err, phone::ErrDriveNoSpace)) {
      logf("drive: %s not written back: %s is full (its quota, or the appliance's disk); the local copy is kept and "
           "sent again in %s",
           where.c_str(), at.Share.c_str(), "5m0s");
      noteFull(at);
      queue_.retryAt(at, t + kRetryFull);
    } else if (Is(err, phone::ErrDriveBusy)) {
      logf("drive: %s is open elsewhere and cannot be replaced now; the local copy is kept and sent again in %s",
           where.c_str(), "2m0s");
      queue_.retryAt(at, t + kRetryBusy);
    } else if (Is(err, ErrNotRestored)) {
      if (conflicts().tell(at))
        logf("drive: %s; it is brought back once nothing uses it", err.c_str());
      else
        tracef("drive: %s; tried again in %s", err.c_str(), "30s");
      queue_.retryAt(at, t + kRetryRestore);
    } else if (phone::DriveConflictCurrent(err).second) {
      logf("drive: %s: %s; the local copy is kept and offered again in %s", where.c_str(), err.c_str(), "15m0s");
      queue_.retryAt(at, t + kRetryConflict);
    } else {
      logf("drive: writing %s back: %s", where.c_str(), err.c_str());
      queue_.retryAt(at, t + kRetryOther);
    }
    // Cleared only after the retryAt() calls above, so a failed location is back in the queue
    // before it stops being in flight.
    std::lock_guard<std::mutex> l(writeMu_);
    inFlight_.reset();
  }
}

// Alerts once per share: insert() reports true only for the first failure, until noteRoom()
// removes the share after a successful write.
void Provider::noteFull(const Location& at) {
  bool first;
  {
    std::lock_guard<std::mutex> l(writeMu_);
    first = full_.insert(at.Share).second;
  }
  if (!first) return;
  std::function<void(const std::string&)> alert;
  {
    std::lock_guard<std::mutex> l(alertsMu_);
    // Copied under the lock and called after its release, so the callback runs with neither mutex
    // held.
    alert = fullAlert_;
  }
  if (alert) alert(at.Share);
}

void Provider::noteRoom(const Location& at) {
  bool was;
  {
    std::lock_guard<std::mutex> l(writeMu_);
    was = full_.erase(at.Share) > 0;
  }
  if (was) logf("drive: %s has room again", at.Share.c_str());
}

}  // namespace quelt::drive
