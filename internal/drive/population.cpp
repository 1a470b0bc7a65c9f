// Folders filled from the appliance's listings: the root as the account's
// shares, every other folder through the files API, each entry a placeholder
// carrying its identity. Listed folders are offered for a fresh listing 30
// seconds later, since the layer would otherwise keep the first one forever.
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include "internal/base/file.h"
#include "internal/drive/provider.h"

namespace quelt::drive {

namespace {

// Set on the context of each listing call. When it passes as ErrDeadlineExceeded, statusFor turns
// it into a timeout status for the layer.
constexpr auto kListingLimit = std::chrono::seconds(60);
constexpr auto kSweepPeriod = std::chrono::seconds(15);
// Compared only when the sweep wakes, once every 15 seconds, so a folder is offered again
// somewhere between 30 and about 45 seconds after it was noted.
constexpr auto kRelistAfter = std::chrono::seconds(30);

// Uses the calendar clock, since the result is stamped on files. Whole seconds are split off and
// the rest passed as nanoseconds: 1.25 s after the epoch goes in as 1 and 250000000.
int64_t nowFileTime() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return cfapi::FileTimeFromUnix(secs.count(), ns.count());
}

long long ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The top of a share has an empty path, so its children are bare names: "" and "a" give "a", while
// "a" and "b" give "a/b". No path starts with a slash.
std::string childPath(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "/" + name;
}

}  // namespace

// Cuts a listing into runs of at most `most` entries and flags the final one. For 250 entries and
// a limit of 100 it gives {0, 100, false}, {100, 100, false} and {200, 50, true}.
std::vector<Batch> splitBatches(size_t total, size_t most) {
  std::vector<Batch> out;
  // A limit of zero would never advance the loop below.
  if (most == 0) most = 1;
  for (size_t first = 0; first < total; first += most) {
    size_t count = std::min(most, total - first);
    out.push_back(Batch{first, count, first + count == total});
  }
  // An empty folder still gets one batch of nothing, because the last flag is what tells the layer
  // that the listing is complete.
  if (out.empty()) out.push_back(Batch{0, 0, true});
  return out;
}

// The appliance's time is used only when the entry was statted and the time is above zero;
// otherwise all four times take the caller's stamp, so the entries of one listing share it.
// Folders report size 0 whatever the entry says.
cfapi::FsMetadata entryMetadata(int64_t nowFileTime, const phone::DriveEntry& e) {
  cfapi::FsMetadata m;
  int64_t t = e.Stat && e.MTime > 0 ? cfapi::FileTimeFromUnix(e.MTime, 0) : nowFileTime;
  m.basicInfo = {t, t, t, t, e.IsDir() ? cfapi::kAttributeDirectory : cfapi::kAttributeNormal};
  if (e.ReadOnly) m.basicInfo.fileAttributes |= cfapi::kAttributeReadOnly;
  m.fileSize = e.IsDir() ? 0 : e.Size;
  return m;
}

std::vector<phone::DriveEntry> withoutSystemFiles(std::vector<phone::DriveEntry> entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const phone::DriveEntry& e) {
                                 // The length test spares other names the copy and the
                                 // lower-casing. A folder with this name is kept.
                                 if (e.IsDir() || e.Name.size() != 9) return false;
                                 std::string low = e.Name;
                                 // tolower is undefined for negative values other than EOF, and
                                 // the bytes of a UTF-8 name can be negative as plain char.
                                 for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                 return low == "thumbs.db";
                               }),
                entries.end());
  return entries;
}

// The first entry with a given name wins and the order is kept. Later ones are logged and dropped,
// so the layer is not asked to create one name twice in a listing.
std::vector<phone::DriveEntry> withoutDuplicates(std::vector<phone::DriveEntry> entries, const Location& folder,
                                                 const LogFunc& log) {
  std::set<std::string> seen;
  std::vector<phone::DriveEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!seen.insert(e.Name).second) {
      if (log) log(Format("drive: skipping a second \"%s\" in %s", e.Name.c_str(), describe(folder).c_str()));
      continue;
    }
    // The set holds its own copy of the name, so moving the entry out does not disturb later
    // lookups.
    out.push_back(std::move(e));
  }
  return out;
}

// Returns at most as many placeholders as there are entries: links are dropped silently and
// unusable names with a log line. Callers must therefore take totals from the result, not from the
// input.
std::vector<cfapi::PlaceholderCreateInfo> buildBatch(const std::vector<phone::DriveEntry>& entries,
                                                     const std::string& share, const std::string& path,
                                                     int64_t nowFileTime, const LogFunc& log) {
  std::vector<cfapi::PlaceholderCreateInfo> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.Kind == "link") continue;
    if (!ValidName(e.Name)) {
      if (log) log(Format("drive: skipping \"%s\" in %s, whose name cannot be a file here", e.Name.c_str(),
                          describe(Location{share, path}).c_str()));
      continue;
    }
    cfapi::PlaceholderCreateInfo p;
    p.relativeFileName = e.Name;
    p.fsMetadata = entryMetadata(nowFileTime, e);
    p.flags = cfapi::kPlaceholderCreateFlagMarkInSync;
    // The time, size and version as listed now travel with the placeholder. refreshChanged decodes
    // them at a later listing to tell whether the appliance's file has moved on.
    p.fileIdentity = encodeIdentity(Identity{share, childPath(path, e.Name), e.MTime, e.Size, e.Version});
    out.push_back(std::move(p));
  }
  return out;
}

// Having no shares is a success with an empty result, so the root is shown empty. Only a failed
// call returns an error.
Result<std::vector<cfapi::PlaceholderCreateInfo>> Provider::shareEntries(const Context& ctx) {
  tracef("drive: asking the appliance which shares this account can open");
  auto [shares, err] = remote_->Shares(ctx);
  if (err) return err;
  for (auto& s : shares) tracef("drive: share \"%s\"", s.Name.c_str());
  std::vector<cfapi::PlaceholderCreateInfo> out;
  if (shares.empty()) {
    logf("drive: this account can open no shares");
    return out;
  }
  int64_t now = nowFileTime();
  for (auto& s : shares) {
    if (!ValidName(s.Name)) {
      logf("drive: skipping the share \"%s\", whose name cannot be a folder", s.Name.c_str());
      continue;
    }
    cfapi::PlaceholderCreateInfo p;
    p.relativeFileName = s.Name;
    p.fsMetadata.basicInfo = {now, now, now, now, cfapi::kAttributeDirectory};
    // A share is the top of its own tree, so its path is empty, and it has no time, size or
    // version to compare later.
    p.fileIdentity = encodeIdentity(Identity{s.Name, "", 0, 0, ""});
    p.flags = cfapi::kPlaceholderCreateFlagMarkInSync;
    out.push_back(std::move(p));
  }
  return out;
}

void Provider::fetchShares(const Request& req) {
  auto start = Clock::now();
  auto c = connection();
  auto [lctx, cancel] = Context::WithTimeout(c.ctx, kListingLimit);
  auto [entries, err] = shareEntries(lctx);
  cancel();
  if (err) {
    logf("drive: listing the shares: %s", err.c_str());
    std::vector<cfapi::PlaceholderCreateInfo> none;
    // A failed listing is answered too, with no entries and an error status, so whoever opened the
    // root is not left waiting. The root is not noted as listed, so the sweep has nothing to
    // offer.
    auto r = cfapi::TransferPlaceholders(req.key, req.transfer, req.id, none, 0, true, statusFor(err));
    if (r.err) logf("drive: reporting the failed share listing: %s", r.err.c_str());
    return;
  }
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.relativeFileName);
  // The one transfer below is also the last, so the root is noted first and the note is taken back
  // if the transfer fails.
  enumerated(Location{});
  auto [placed, terr] = cfapi::TransferPlaceholders(req.key, req.transfer, req.id, entries,
                                                    static_cast<int64_t>(entries.size()), true, 0);
  if (terr) {
    forget(Location{});
    logf("drive: transferring the shares: %s", terr.c_str());
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // Results are reported per entry. A share folder that was already there also gives a nonzero
    // result, so this is traced and not treated as a failure.
    if (entries[i].result != 0)
      tracef("drive: share folder %zu: 0x%08x", i, static_cast<unsigned>(entries[i].result));
  }
  tracef("drive: listed the root (%zu shares, %u placed) in %lldms", entries.size(), placed, ms(Clock::now() - start));
  // Read again because the listing may have taken up to a minute, and Stop or a restart may have
  // come in between.
  c = connection();
  if (!c.running) return;
  go([this, ctx = c.ctx, names = std::move(names)] {
    if (ctx.Done()) return;
    // An empty share list is not compared with the local folders, though stale folders are still
    // looked for.
    if (!names.empty()) reconcile(ctx, Location{}, names);
    reviveStale(ctx, Location{});
  });
}

void Provider::fetchPlaceholders(const Request& req) {
  auto start = Clock::now();
  auto c = connection();
  // A request can wait in the pool past the end of its connection. The key is compared as well as
  // the running flag, because after a Stop and a new Start the drive is running again under
  // another key.
  if (!c.running || c.key != req.key) {
    tracef("drive: abandoning the listing of %s; the drive is no longer connected", describe(req.at).c_str());
    return;
  }
  if (req.at.IsRoot()) {
    fetchShares(req);
    return;
  }
  // Derived from the connection's context, so Stop cancels a listing in progress as well as the
  // time limit does.
  auto [lctx, cancel] = Context::WithTimeout(c.ctx, kListingLimit);
  auto [listing, err] = remote_->List(lctx, req.at.Share, req.at.Path);
  cancel();
  if (err) {
    logf("drive: listing %s: %s", describe(req.at).c_str(), err.c_str());
    std::vector<cfapi::PlaceholderCreateInfo> none;
    auto r = cfapi::TransferPlaceholders(req.key, req.transfer, req.id, none, 0, true, statusFor(err));
    if (r.err) logf("drive: reporting the failed listing of %s: %s", describe(req.at).c_str(), r.err.c_str());
    return;
  }
  auto& [raw, truncated] = listing;
  std::vector<phone::DriveEntry> entries = withoutDuplicates(withoutSystemFiles(std::move(raw)), req.at, log_);
  if (truncated)
    logf("drive: %s has more entries than the appliance will list; it is shown in part", describe(req.at).c_str());
  std::vector<cfapi::PlaceholderCreateInfo> batch = buildBatch(entries, req.at.Share, req.at.Path, nowFileTime(), log_);
  uint32_t placed = 0;
  // Only what was there before can be older than the listing.
  std::unordered_set<std::string> existing;
  // Counted after buildBatch has skipped entries, and the same in each transfer: the layer gets
  // the size of the whole listing, while the last flag marks its end.
  const auto total = static_cast<int64_t>(batch.size());
  for (const Batch& b : splitBatches(batch.size())) {
    // The placeholders are moved out of batch, which must not be read for these positions again.
    // The results come back in part, so they are looked at before the next round.
    std::vector<cfapi::PlaceholderCreateInfo> part(std::make_move_iterator(batch.begin() + static_cast<long>(b.first)),
                                                   std::make_move_iterator(batch.begin() +
                                                                           static_cast<long>(b.first + b.count)));
    // Noted before the last batch makes the folder whole, so that no sweep
    // sees it whole and unnoted and offers it again at once.
    if (b.last) enumerated(req.at);
    auto [n, terr] = cfapi::TransferPlaceholders(req.key, req.transfer, req.id, part, total, b.last, 0);
    placed += n;
    for (auto& p : part) {
      if (p.result == cfapi::kResultAlreadyExists) existing.insert(p.relativeFileName);
    }
    if (terr) {
      // Only the last batch made a note, so only its failure has one to take back. A failure in an
      // earlier batch leaves the folder unnoted.
      if (b.last) forget(req.at);
      logf("drive: transferring %s: %s", describe(req.at).c_str(), terr.c_str());
      return;
    }
  }
  tracef("drive: listed %s (%zu entries, %u placed) in %lldms", describe(req.at).c_str(), entries.size(), placed,
         ms(Clock::now() - start));
  // A name absent from a cut listing may still exist on the appliance, so absence proves nothing
  // here and all the follow-up work is skipped.
  if (truncated) {
    tracef("drive: not comparing %s with the appliance; the listing was cut short", describe(req.at).c_str());
    return;
  }
  // Built from entries and not from the placeholders, so links and names that could not be placed
  // still count as present on the appliance when reconcile gets the list.
  std::vector<std::string> names;
  names.reserve(entries.size());
  std::vector<phone::DriveEntry> older;
  for (auto& e : entries) {
    names.push_back(e.Name);
    // Both uses of the name come before the move, which may leave it empty.
    if (existing.count(e.Name)) older.push_back(std::move(e));
  }
  go([this, ctx = c.ctx, at = req.at, names = std::move(names), older = std::move(older)] {
    catchUp(ctx, at, names, older);
  });
}

// The time is read before the lock is taken, because now() locks alertsMu_ and the two mutexes are
// then not held together. Listing a folder again overwrites its time and restarts the wait.
void Provider::enumerated(const Location& at) {
  auto t = now();
  std::lock_guard<std::mutex> l(populatedMu_);
  populated_[at] = t;
}

// Runs as a pool task once the layer has its answer, so opening the folder does not wait for it.
// `entries` holds only those that existed before the listing, while `names` holds all that were
// listed.
void Provider::catchUp(const Context& ctx, const Location& folder, const std::vector<std::string>& names,
                       const std::vector<phone::DriveEntry>& entries) {
  if (ctx.Done()) return;
  refreshChanged(ctx, folder, entries);
  reconcile(ctx, folder, names);
  reviveStale(ctx, folder);
}

// Files in sync whose appliance version moved on are let go, so the next
// open fetches the new one and the listing shows its new size.
void Provider::refreshChanged(const Context& ctx, const Location& folder,
                              const std::vector<phone::DriveEntry>& entries) {
  int64_t nowFt = nowFileTime();
  for (const auto& e : entries) {
    if (ctx.Done()) return;
    // Folders have no content to let go, and buildBatch makes no placeholder for links or unusable
    // names.
    if (e.IsDir() || e.Kind == "link" || !ValidName(e.Name)) continue;
    Location at{folder.Share, childPath(folder.Path, e.Name)};
    auto [f, err] = cfapi::HandleFor(Local(root_, at), true);
    if (err) {
      tracef("drive: refresh skips %s; cannot open it: %s", describe(at).c_str(), err.c_str());
      continue;
    }
    auto [info, ierr] = cfapi::GetPlaceholderInfo(f);
    // A file that is no placeholder, or is out of sync, may hold local changes that dehydrating
    // would discard.
    if (ierr || !info.inSync) {
      tracef("drive: refresh skips %s; placeholder=%s inSync=%s", describe(at).c_str(), ierr ? "false" : "true",
             info.inSync ? "true" : "false");
      continue;
    }
    Identity rec;
    bool ok = decodeIdentity(info.identity, rec);
    // An unreadable identity counts as the same, so the file is left alone. Versions decide when
    // both sides have one; otherwise time and size must both match. Recorded (100, 5, no version)
    // against listed (100, 5, "v2") is the same; against (100, 6, "v2") it is changed.
    bool same = !ok || (!rec.version.empty() && !e.Version.empty() ? rec.version == e.Version
                                                                    : rec.mtime == e.MTime && rec.size == e.Size);
    if (same) {
      tracef("drive: refresh leaves %s; recorded %s, listed %s (ok=%s)", describe(at).c_str(), rec.version.c_str(),
             e.Version.c_str(), ok ? "true" : "false");
      // The match was made on time and size, but the appliance now gives a version. Recording it
      // lets the next comparison use versions; the null metadata and zero flags ask for no other
      // change.
      if (ok && rec.version.empty() && !e.Version.empty()) {
        std::string id = encodeIdentity(Identity{at.Share, at.Path, e.MTime, e.Size, e.Version});
        if (Error uerr = cfapi::UpdatePlaceholder(f, nullptr, id, 0))
          tracef("drive: cannot record the version of %s: %s", describe(at).c_str(), uerr.c_str());
      }
      continue;
    }
    tracef("drive: refresh dehydrating %s; recorded %s -> listed %s", describe(at).c_str(), rec.version.c_str(),
           e.Version.c_str());
    cfapi::FsMetadata meta = entryMetadata(nowFt, e);
    std::string id = encodeIdentity(Identity{at.Share, at.Path, e.MTime, e.Size, e.Version});
    // The new size, times and identity go in with the same update that drops the old content, so
    // the recorded version is not advanced on its own while old data stays.
    if (Error uerr = cfapi::UpdatePlaceholder(
            f, &meta, id,
            cfapi::kUpdateFlagMarkInSync | cfapi::kUpdateFlagDehydrate | cfapi::kUpdateFlagEnableOnDemandPopulation)) {
      tracef("drive: cannot refresh %s to the appliance's newer version: %s", describe(at).c_str(), uerr.c_str());
      continue;
    }
    tracef("drive: %s changed on the appliance; the local copy was let go", describe(at).c_str());
  }
}

// Occupies one pool worker for as long as the connection lasts and ends when its context is
// cancelled.
void Provider::sweepPopulated(Context ctx) {
  while (!ctx.WaitFor(kSweepPeriod)) repopulateStale();
}

// Due folders are collected and erased under the lock, then reopened without it, since that
// touches the disk. Erasing means one offer per listing: a folder noted at 0 s stays at the 15 s
// sweep and goes at 30 s.
void Provider::repopulateStale() {
  auto t = now();
  std::vector<Location> stale;
  {
    std::lock_guard<std::mutex> l(populatedMu_);
    for (auto it = populated_.begin(); it != populated_.end();) {
      if (t - it->second >= kRelistAfter) {
        stale.push_back(it->first);
        it = populated_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& at : stale) repopulate(at);
}

// Switches on-demand population back on, so the layer asks for the children again at the next
// open. On failure the folder keeps its listing and has no note; for a folder below the root,
// reviveStale can try again after its parent is next listed.
void Provider::repopulate(const Location& at) {
  auto [f, err] = cfapi::HandleFor(Local(root_, at), true);
  if (err) {
    tracef("drive: cannot reopen %s for a fresh listing: %s", describe(at).c_str(), err.c_str());
    return;
  }
  if (Error uerr = cfapi::UpdatePlaceholder(f, nullptr, {}, cfapi::kUpdateFlagEnableOnDemandPopulation)) {
    tracef("drive: %s will keep the listing it has: %s", describe(at).c_str(), uerr.c_str());
    return;
  }
  tracef("drive: %s will be listed again next time it is opened", describe(at).c_str());
}

void Provider::forget(const Location& at) {
  std::lock_guard<std::mutex> l(populatedMu_);
  populated_.erase(at);
}

// Offers the parent at once instead of after the usual wait. Its note goes first, so the sweep
// does not offer the same listing a second time.
void Provider::relist(const Location& at) {
  forget(at.Parent());
  repopulate(at.Parent());
}

// Looks for child folders that are whole on disk but have no note. Notes live only in memory, so
// these are folders listed by an earlier run, or ones whose last offer failed.
void Provider::reviveStale(const Context& ctx, const Location& folder) {
  auto [entries, err] = localEntries(Local(root_, folder));
  if (err) {
    tracef("drive: cannot look for stale folders in %s: %s", describe(folder).c_str(), err.c_str());
    return;
  }
  for (auto& e : entries) {
    if (ctx.Done()) return;
    if (!e.isDir) continue;
    // Directly under the root a folder name is a share: "docs" becomes share "docs" with an empty
    // path. Deeper down the share stays and the path grows.
    Location at = folder.IsRoot() ? Location{e.name, ""} : Location{folder.Share, childPath(folder.Path, e.name)};
    {
      std::lock_guard<std::mutex> l(populatedMu_);
      if (populated_.count(at)) continue;
    }
    // A folder that is still partial will be asked for by the layer anyway.
    if (!fullyPopulated(at)) continue;
    tracef("drive: %s kept a listing from before; offering it for a fresh one", describe(at).c_str());
    repopulate(at);
  }
}

// A folder that cannot be opened or queried counts as not populated, so reviveStale leaves it
// alone. Otherwise it must be a placeholder without the partial mark, which stands for children
// not yet supplied.
bool Provider::fullyPopulated(const Location& at) const {
  auto [f, err] = cfapi::HandleFor(Local(root_, at), false);
  if (err) return false;
  auto [state, serr] = cfapi::PlaceholderState(f);
  if (serr) return false;
  return (state & cfapi::kStatePlaceholder) && !(state & cfapi::kStatePartial);
}

}  // namespace quelt::drive
