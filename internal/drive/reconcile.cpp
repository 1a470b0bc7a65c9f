// After a listing: local entries the appliance no longer has are removed,
// unless something in them has not been sent.
#include <algorithm>
#include <unordered_set>

#include "internal/drive/provider.h"

namespace quelt::drive {

void Provider::reconcile(const Context& ctx, const Location& folder, const std::vector<std::string>& names) {
  auto [entries, err] = localEntries(Local(root_, folder));
  if (err) {
    tracef("drive: cannot compare %s with the appliance: %s", describe(folder).c_str(), err.c_str());
    return;
  }
  std::unordered_set<std::string> listed(names.begin(), names.end());
  for (const auto& e : entries) {
    if (ctx.Done()) return;
    if (listed.count(e.name)) continue;
    Location at = childOf(folder, e.name);
    reap(at, Local(root_, at));
  }
}

void Provider::reap(const Location& at, const std::string& path) {
  if (deleting_.Has(at)) {
    tracef("drive: leaving %s to the delete under way", describe(at).c_str());
    return;
  }
  if (!disposable(path)) {
    tracef("drive: leaving %s alone; it or something inside it has not been sent", describe(at).c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> l(reapingMu_);
    reaping_.insert(at);
  }
  Error err = cfapi::RemoveRaw(path);
  {
    std::lock_guard<std::mutex> l(reapingMu_);
    reaping_.erase(reaping_.find(at));
  }
  if (err) {
    tracef("drive: cannot remove %s, which is no longer on the appliance: %s", describe(at).c_str(), err.c_str());
    return;
  }
  tracef("drive: removed %s; it is no longer on the appliance", describe(at).c_str());
}

// Only placeholders in sync hold nothing the appliance lacks; a file some
// program has open may be about to change, so it stays too.
bool Provider::disposable(const std::string& path) const {
  // Links, pipes and devices are never placeholders, and opening a pipe
  // would wait for a writer.
  {
    auto [raw, rerr] = cfapi::OpenRaw(path);
    if (rerr) return false;
    auto [lst, serr] = StatFd(raw.fd(), path);
    if (serr || !(lst.regular || lst.dir)) return false;
  }
  auto [f, err] = cfapi::HandleFor(path, false);
  if (err) return false;
  auto [info, ierr] = cfapi::GetPlaceholderInfo(f);
  if (ierr || !info.inSync) return false;
  auto [st, serr] = StatFd(f.fd(), path);
  if (serr) return false;
  if (!st.dir) {
    auto [ex, xerr] = cfapi::ExclusiveHandleFor(path);
    return !xerr;
  }
  auto [entries, lerr] = localEntries(path);
  if (lerr) return false;
  return std::all_of(entries.begin(), entries.end(),
                     [&](const LocalEntry& e) { return disposable(path + "/" + e.name); });
}

bool Provider::reapingOurs(const Location& at) const {
  std::lock_guard<std::mutex> l(reapingMu_);
  return reaping_.count(at) > 0;
}

}  // namespace quelt::drive
