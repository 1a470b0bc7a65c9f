// The sweep: a walk of the local tree for what the appliance has not been
// sent (files copied in while the client was stopped, changes the layer's
// feed dropped), and for placeholders that can no longer be trusted.
#include "internal/base/file.h"
#include "internal/drive/provider.h"
#include "internal/drive/store.h"

namespace quelt::drive {

Location Provider::childOf(const Location& folder, const std::string& name) {
  if (folder.IsRoot()) return Location{name, ""};
  return Location{folder.Share, folder.Path.empty() ? name : folder.Path + "/" + name};
}

// Read from the layer's store, so that nothing is listed or fetched by
// looking; a folder that is not there is empty.
Result<std::vector<Provider::LocalEntry>> Provider::localEntries(const std::string& folder) {
  auto [f, err] = cfapi::OpenRaw(folder);
  if (err) {
    if (auto* cf = cfapi::AsCfError(err); cf && cf->status == static_cast<int32_t>(0x80070002))
      return std::vector<LocalEntry>{};
    return err;
  }
  auto [stored, lerr] = ListStoredFolder(f.fd(), folder);
  if (lerr) return lerr;
  std::vector<LocalEntry> out;
  out.reserve(stored.size());
  for (auto& e : stored) out.push_back(LocalEntry{std::move(e.name), e.dir, e.link, e.other});
  return out;
}

void Provider::adoptSoon(const std::string& reason) {
  {
    std::lock_guard<std::mutex> l(adoptMu_);
    adoptReason_ = reason;
  }
  adoptPending_.store(true);
  if (adopting_.exchange(true)) return;  // the running sweep sees the request
  go([this] { sweep(); });
}

void Provider::sweep() {
  for (;;) {
    while (adoptPending_.exchange(false)) {
      auto c = connection();
      if (!c.running) break;
      std::string reason;
      {
        std::lock_guard<std::mutex> l(adoptMu_);
        reason = adoptReason_;
      }
      int n = adoptUnder(c.ctx, Location{});
      if (n <= 0) {
        tracef("drive: sweep (%s) found nothing unsent", reason.c_str());
      } else {
        logf("drive: sweep (%s) found %d entries the appliance had not been sent; queued", reason.c_str(), n);
      }
    }
    adopting_.store(false);
    // A request that came after the last check but before the flag was
    // cleared would otherwise wait for the next one.
    if (!connection().running || !adoptPending_.load() || adopting_.exchange(true)) return;
  }
}

int Provider::adoptUnder(const Context& ctx, const Location& at) {
  std::string path = Local(root_, at);
  auto [entries, err] = localEntries(path);
  if (err) {
    tracef("drive: cannot look through %s for unsent entries: %s", describe(at).c_str(), err.c_str());
    return 0;
  }
  int count = 0;
  for (const auto& e : entries) {
    if (ctx.Done()) break;
    Location child = childOf(at, e.name);
    if (at.IsRoot()) {
      // Only share folders reach the appliance; nothing else at the top does.
      if (e.isDir && ValidName(e.name)) count += adoptUnder(ctx, child);
      continue;
    }
    if (!e.isDir && transientName(e.name)) continue;
    switch (adoptProbe(child, Local(root_, child), e)) {
      case Verdict::Queue:
        enqueue(child);
        ++count;
        break;
      case Verdict::Descend:
        count += adoptUnder(ctx, child);
        break;
      case Verdict::Leave:
        break;
    }
  }
  return count;
}

Provider::Verdict Provider::adoptProbe(const Location& at, const std::string& path, const LocalEntry& e) {
  if (e.isOther) {
    logf("drive: %s is a device file, socket or pipe, which the appliance cannot hold; leaving it alone",
         describe(at).c_str());
    return Verdict::Leave;
  }
  if (e.isLink) {
    logf("drive: %s is a symbolic link, which the appliance cannot hold; leaving it alone", describe(at).c_str());
    return Verdict::Leave;
  }
  if (!ValidName(e.name)) {
    logf("drive: %s has a name the appliance refuses; it stays on this computer only", describe(at).c_str());
    return Verdict::Leave;
  }
  auto [f, err] = cfapi::HandleFor(path, false);
  if (err) {
    tracef("drive: sweep leaves %s alone; it cannot be opened: %s", describe(at).c_str(), err.c_str());
    return Verdict::Leave;
  }
  auto [info, ierr] = cfapi::GetPlaceholderInfo(f);
  if (ierr) {
    auto* cf = cfapi::AsCfError(ierr);
    if (cf && cf->status == cfapi::kResultNotPlaceholder) return Verdict::Queue;  // new here
    f = cfapi::LocalFile();
    repairCorrupt(at, path, e.isDir, "its placeholder cannot be read (" + ierr.message() + ")");
    return Verdict::Leave;
  }
  if (e.isDir) return Verdict::Descend;
  if (std::string why = damageOf(at, f, info); !why.empty()) {
    f = cfapi::LocalFile();
    repairCorrupt(at, path, false, why);
    return Verdict::Leave;
  }
  return info.inSync ? Verdict::Leave : Verdict::Queue;
}

// A folder created on the appliance from a local one: what came inside it
// (moved in whole, extracted) was never announced on its own.
void Provider::offerContents(const Location& at, const std::string& path) {
  auto [entries, err] = localEntries(path);
  if (err) {
    logf("drive: created %s but cannot look inside it (%s); sweeping instead", describe(at).c_str(), err.c_str());
    adoptSoon("a new folder could not be read");
    return;
  }
  int n = 0;
  for (const auto& e : entries) {
    if (e.isLink || e.isOther || (!e.isDir && transientName(e.name))) continue;
    enqueue(childOf(at, e.name));
    ++n;
  }
  if (n > 0) tracef("drive: %s arrived with %d entries; queued", describe(at).c_str(), n);
}

}  // namespace quelt::drive
