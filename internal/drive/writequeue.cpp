// The write queue: which locations wait to go to the appliance, and when.
#include <algorithm>

#include "internal/drive/provider.h"

namespace quelt::drive {

namespace {

size_t segments(const std::string& path) { return std::count(path.begin(), path.end(), '/') + 1; }

}  // namespace

WriteQueue::WriteQueue(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool WriteQueue::enqueue(const Location& at) {
  if (at.Share.empty() || at.Path.empty()) return false;
  auto due = now() + kSettle;
  {
    std::lock_guard<std::mutex> l(mu_);
    pending_[at] = due;
    woken_ = true;
  }
  cv_.notify_one();
  return true;
}

void WriteQueue::retryAt(const Location& at, Clock::time_point due) {
  if (at.Share.empty() || at.Path.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  pending_[at] = due;
}

bool WriteQueue::folderQueuedLocked(const Location& at) const {
  for (Location p = at.Parent(); !p.Share.empty() && !p.Path.empty(); p = p.Parent())
    if (pending_.count(p)) return true;
  return false;
}

bool WriteQueue::folderQueued(const Location& at) const {
  std::lock_guard<std::mutex> l(mu_);
  return folderQueuedLocked(at);
}

std::optional<Location> WriteQueue::take() {
  auto t = now();
  std::lock_guard<std::mutex> l(mu_);
  auto best = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second > t || folderQueuedLocked(it->first)) continue;
    if (best == pending_.end() || segments(it->first.Path) < segments(best->first.Path)) best = it;
  }
  if (best == pending_.end()) return std::nullopt;
  Location at = best->first;
  pending_.erase(best);
  return at;
}

void WriteQueue::move(const Location& from, const Location& to) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::pair<Location, Clock::time_point>> moved;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Location& at = it->first;
    bool self = at.Share == from.Share && at.Path == from.Path;
    bool below = at.Share == from.Share && at.Path.size() > from.Path.size() && at.Path[from.Path.size()] == '/' &&
                 at.Path.compare(0, from.Path.size(), from.Path) == 0;
    if (from.Path.empty()) below = at.Share == from.Share && !self;
    if (!self && !below) {
      ++it;
      continue;
    }
    std::string rest = self ? "" : at.Path.substr(from.Path.empty() ? 0 : from.Path.size() + 1);
    std::string path = self ? to.Path : (to.Path.empty() ? rest : to.Path + "/" + rest);
    moved.emplace_back(Location{to.Share, path}, it->second);
    it = pending_.erase(it);
  }
  for (auto& [at, due] : moved)
    if (!at.Share.empty() && !at.Path.empty()) pending_[at] = due;
}

bool WriteQueue::waitWake(const Context& ctx, std::chrono::milliseconds d) {
  auto unregister = ctx.AfterFunc([this] {
    {
      std::lock_guard<std::mutex> l(mu_);
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  bool woken = cv_.wait_for(l, d, [&] { return woken_ || ctx.Done(); });
  bool was = woken_;
  woken_ = false;
  l.unlock();
  unregister();
  return woken && was;
}

std::map<Location, WriteQueue::Clock::time_point> WriteQueue::pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return pending_;
}

void Provider::enqueue(const Location& at) {
  if (!queue_.enqueue(at)) return;
  tracef("drive: queued %s, to be looked at in %s", describe(at).c_str(), "2s");
}

}  // namespace quelt::drive
