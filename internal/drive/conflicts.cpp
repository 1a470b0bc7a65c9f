// Keep-both: a conflicting edit goes up beside the appliance's file under a
// name that says where and when it was made, and the local file becomes the
// appliance's version again once nobody is using it.
#include "internal/drive/conflicts.h"

#include <cstring>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/system.h"
#include "internal/base/text.h"
#include "internal/drive/provider.h"
#include "internal/drive/store.h"

namespace quelt::drive {

// Uploads a conflicting local edit under a free name and then turns the local file back into a
// placeholder for the appliance's version. keepBoth learns what the appliance holds now, uploads
// the copy, records the location in the book and tries the restore at once. restoreAfterConflict
// goes ahead only if the file is unchanged and nobody appears to use it; otherwise it returns
// ErrNotRestored and leaves the record for a later try. The book rewrites its file when records
// change, so waiting restores outlive a restart. The book, the alert and the replaced versions
// each have their own mutex.
const Error ErrNotRestored =
    Error::New("its version was saved as a copy, and the appliance's version could not be put back here yet");

namespace {

// Counted in bytes, not characters, like the file name limit on Linux.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxLabel = 32;
constexpr int kAttempts = 10;

// The longest prefix of s of at most n bytes that ends on a character boundary.
std::string_view cutUtf8(std::string_view s, size_t n) {
  // Past this check n is below s.size(), so s[n] is in range. The loop looks at the first byte
  // left out: cutting "aé" (3 bytes) at 2 lands on a continuation byte and steps back to 1, giving
  // "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string childPath(const std::string& folder, const std::string& name) {
  // The top of a share has an empty path; joining with "/" there would give a leading slash.
  return folder.empty() ? name : folder + "/" + name;
}

// The book's constructor reads these same keys back, so both must change together.
Json versionJson(const phone::DriveVersion& v) { return Json{{"mtime", v.MTime}, {"size", v.Size}, {"version", v.Version}}; }

}  // namespace

std::string conflictName(std::string_view name, std::string_view machine, const std::tm& local, int attempt) {
  std::string_view stem = name, ext;
  // Only the last dot starts an extension, so "archive.tar.gz" has the stem "archive.tar". A dot
  // in first place belongs to the stem, which keeps ".profile" whole.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // Minutes are the finest unit, so two conflicts of one file in the same minute get the same name
  // until the attempt number separates them.
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H.%M", &local);
  std::string suffix = " (conflitto " + std::string(machine) + " " + when;
  if (attempt >= 2) suffix += " " + std::to_string(attempt);
  suffix += ")";
  // With ">=" at least one byte is left for a stem. A 42-byte suffix and a 241-byte extension make
  // 283, so the extension is given up and the first 213 bytes of the whole name are kept.
  if (suffix.size() + ext.size() >= kMaxName) {
    // No room for a stem beside the extension: the whole name is cut instead.
    stem = name;
    ext = {};
  }
  // The sizes are unsigned: without the test a suffix over 255 bytes would wrap to a huge room.
  size_t room = suffix.size() + ext.size() >= kMaxName ? 0 : kMaxName - suffix.size() - ext.size();
  std::string out(cutUtf8(stem, room));
  out += suffix;
  out += ext;
  // Reached only when the suffix alone is over the limit, which a label from machineLabel, at most
  // 32 bytes, cannot cause.
  if (out.size() > kMaxName) out = std::string(cutUtf8(out, kMaxName));
  return out;
}

std::string machineLabel(std::string_view host) {
  if (auto dot = host.find('.'); dot != std::string_view::npos) host = host.substr(0, dot);
  std::string out;
  bool gap = false;
  for (char c : host) {
    if (out.size() >= kMaxLabel) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) {
      // A run of dropped characters only sets the flag, and not before the first kept one, so it
      // yields one dash between kept characters and none at the start. The two bytes of "ü" in
      // "Büro" become a single "-".
      gap = !out.empty();
      continue;
    }
    // One pass can add two characters: from 31 bytes, a dash and a letter make 33. That is why the
    // result is resized below and then stripped of a trailing dash once more.
    if (gap) out += '-';
    gap = false;
    out += c;
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > kMaxLabel) out.resize(kMaxLabel);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "PC" : out;
}

std::string machineName() {
  auto [host, err] = ComputerName();
  // A computer whose name cannot be read still gets a usable label.
  if (err) return "PC";
  return machineLabel(host);
}

Result<std::optional<phone::DriveVersion>> conflictCurrent(const Context& ctx, phone::DriveRemote& remote,
                                                           const Location& at, const Error& conflict) {
  auto [current, said] = phone::DriveConflictCurrent(conflict);
  // Only a version carried by the error saves the question; in all other cases the appliance is
  // asked with Stat.
  if (said && current) return current;
  auto [e, err] = remote.Stat(ctx, at.Share, at.Path);
  // A missing file is an answer, not a failure: the result is an empty optional without an error,
  // and the callers take it as removed from the appliance.
  if (Is(err, phone::ErrDriveNotFound)) return std::optional<phone::DriveVersion>();
  if (err) return err;
  return std::optional(phone::DriveVersion{e.MTime, e.Size, e.Version});
}

// Tries up to ten names, looking for each with Stat before creating it. The caller keeps ownership
// of fd, whose read position is moved.
Result<Location> saveConflictCopy(const Context& ctx, phone::DriveRemote& remote, const Location& at, int fd,
                                  std::string_view machine, const std::tm& local) {
  Location folder = at.Parent();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string name = conflictName(at.Name(), machine, local, attempt);
    Location copy{at.Share, childPath(folder.Path, name)};
    // Checked before the appliance is contacted for this name.
    if (!ValidLocation(copy)) return Errorf("%s is not a name the appliance would accept", Quote(name).c_str());
    auto [st, serr] = remote.Stat(ctx, copy.Share, copy.Path);
    if (!serr) continue;
    // Only "not found" means the name is free. Any other failure ends the search, since further
    // names would not help.
    if (!Is(serr, phone::ErrDriveNotFound)) return serr;
    // Done on each attempt, because the caller may have read from fd and an earlier Create may
    // have consumed part of it.
    if (auto rerr = StoredRewind(fd, "the conflicted file")) return rerr;
    auto [fst, ferr] = StatFd(fd, "the conflicted file");
    // A failed StatFd does not stop the upload; -1 is passed in place of the size.
    int64_t length = ferr ? -1 : fst.size;
    // The stream reads through the caller's descriptor and its shared offset, so fd must stay open
    // and unused elsewhere until Create returns.
    phone::BodyStream body{[fd](char* buf, size_t n) -> Result<size_t> {
                             return StoredRead(fd, buf, n, "the conflicted file");
                           },
                           length};
    auto [v, cerr] = remote.Create(ctx, copy.Share, folder.Path, name, std::move(body));
    if (!cerr) return copy;
    // Someone took the name between Stat and Create, so the next attempt number is tried.
    if (Is(cerr, phone::ErrDriveConflict) || Is(cerr, phone::ErrDriveExists)) continue;
    return cerr;
  }
  return Error::New("no free name for the conflict copy");
}

// ---- the book

conflictBook::conflictBook(std::string file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto [text, err] = ReadFileLimited(file_, 16 << 20);
  if (err) {
    // No file yet is the normal first start. Other read failures are kept for loadError, and the
    // book starts empty.
    if (!IsNotExist(err)) loadErr_ = err;
    return;
  }
  auto [j, perr] = JsonParse(text);
  if (perr || !j.is_array()) {
    loadErr_ = Wrapf(perr ? perr : Error::New("not a list"), "the conflict book %s cannot be read: %w", file_.c_str());
    return;
  }
  for (const auto& e : j) {
    // A bad entry is skipped on its own and does not count as a load error, so the other records
    // survive it.
    if (!e.is_object()) continue;
    conflictCopy c;
    Location at;
    int64_t size = 0, modified = 0, seen = 0;
    JsonReader r(e);
    r.Str("share", at.Share).Str("path", at.Path).Int("size", size).Int("modified", modified);
    r.Str("copyShare", c.copy.Share).Str("copyPath", c.copy.Path).Int("lastSeen", seen).Bool("told", c.told);
    if (const Json* cur = r.Raw("current"); cur && cur->is_object()) {
      phone::DriveVersion v;
      JsonReader cr(*cur);
      cr.Int("mtime", v.MTime).Int("size", v.Size).Str("version", v.Version);
      // Drops the whole entry. Keeping it without a version would say that the appliance had
      // removed the file.
      if (cr.err()) continue;
      c.current = v;
    }
    // An empty path names the share itself, which cannot be a conflicted file.
    if (r.err() || !ValidLocation(at) || at.Path.empty() || !ValidLocation(c.copy)) continue;
    c.stamp = LocalStamp{size, modified};
    c.lastSeen = Time(std::chrono::milliseconds(seen));
    book_[at] = std::move(c);
  }
}

// The caller must hold mu_. The whole book is written each time.
void conflictBook::saveLocked() {
  if (file_.empty()) return;
  Json j = Json::array();
  for (const auto& [at, c] : book_) {
    Json e{{"share", at.Share},
           {"path", at.Path},
           {"size", c.stamp.size},
           {"modified", c.stamp.modifiedNs},
           {"copyShare", c.copy.Share},
           {"copyPath", c.copy.Path},
           {"lastSeen",
            std::chrono::duration_cast<std::chrono::milliseconds>(c.lastSeen.time_since_epoch()).count()},
           {"told", c.told}};
    // Left out when the appliance no longer has the file; the constructor reads the missing key
    // the same way.
    if (c.current) e["current"] = versionJson(*c.current);
    j.push_back(std::move(e));
  }
  // Overwritten by each save, so a later success clears an earlier failure.
  saveErr_ = WriteFileAtomic(file_, JsonDumpIndent(j, 1), 0600);
}

void conflictBook::record(const Location& at, const LocalStamp& stamp, const Location& copy,
                          const std::optional<phone::DriveVersion>& current, Time lastSeen) {
  std::lock_guard<std::mutex> l(mu_);
  if (lastSeen == Time{}) lastSeen = std::chrono::system_clock::now();
  // Replaces an earlier record of the same location and resets told, so tell answers true once
  // more.
  book_[at] = conflictCopy{stamp, copy, current, lastSeen, false};
  saveLocked();
}

void conflictBook::touch(const Location& at) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = book_.find(at);
  if (it == book_.end()) return;
  // Kept in memory only: a restart that loses a touch waits less, nothing more.
  it->second.lastSeen = std::chrono::system_clock::now();
}

std::chrono::seconds conflictBook::stillBusy(const Location& at, Time now) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = book_.find(at);
  if (it == book_.end()) return std::chrono::seconds(0);
  // With kInUse at 120 seconds, a file last seen 30 seconds ago has 90 left.
  auto left = it->second.lastSeen + kInUse - now;
  if (left <= Time::duration::zero()) return std::chrono::seconds(0);
  // Rounded to the second, never down to nothing.
  auto s = std::chrono::round<std::chrono::seconds>(left);
  // Zero means free to callers, so 400 ms left, which rounds to 0, is reported as 1 second.
  return s.count() > 0 ? s : std::chrono::seconds(1);
}

bool conflictBook::tell(const Location& at) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = book_.find(at);
  if (it == book_.end() || it->second.told) return false;
  it->second.told = true;
  // Saved so that the same conflict is not told again after a restart.
  saveLocked();
  return true;
}

void conflictBook::forget(const Location& at) {
  std::lock_guard<std::mutex> l(mu_);
  // The file is written only if a record was really removed.
  if (book_.erase(at)) saveLocked();
}

std::optional<conflictCopy> conflictBook::pending(const Location& at, const LocalStamp& stamp) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = book_.find(at);
  if (it == book_.end()) return std::nullopt;
  // Another stamp means the file changed after its copy was saved. The record must go, or a
  // restore could replace an edit that no copy holds.
  if (!(it->second.stamp == stamp)) {
    book_.erase(it);
    saveLocked();
    return std::nullopt;
  }
  return it->second;
}

std::map<Location, conflictCopy> conflictBook::all() const {
  std::lock_guard<std::mutex> l(mu_);
  return book_;
}

Error conflictBook::saveError() const {
  std::lock_guard<std::mutex> l(mu_);
  return saveErr_;
}

// ---- editors

std::vector<std::string> editorLockNames(std::string_view name) {
  std::string n(name);
  std::vector<std::string> out{"~$" + n, ".~lock." + n + "#"};
  // The size tests keep a bare "~$" out of the list: "ab" gives only the form without its first
  // character, "a" gives neither short form.
  if (n.size() > 1) out.push_back("~$" + n.substr(1));
  if (n.size() > 2) out.push_back("~$" + n.substr(2));
  return out;
}

bool editorHolds(const std::string& folder, std::string_view name) {
  for (const auto& lock : editorLockNames(name)) {
    if (PathExists(folder + "/" + lock)) return true;
  }
  return false;
}

// ---- the provider's side

namespace {

// "1m30s", as durations are shown in the log.
std::string seconds(std::chrono::seconds d) {
  long long s = d.count(), h = s / 3600, m = s % 3600 / 60;
  s %= 60;
  // Minutes are shown under hours even when zero: 3605 seconds give "1h0m5s".
  if (h) return Format("%lldh%lldm%llds", h, m, s);
  if (m) return Format("%lldm%llds", m, s);
  return Format("%llds", s);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

int64_t fileTimeNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Whole seconds and the remaining nanoseconds are passed separately.
  return cfapi::FileTimeFromUnix(secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
}

}  // namespace

conflictBook& Provider::conflicts() {
  // Opened on first use, once even with several threads. It also sets machine_, which is therefore
  // valid only after a call to conflicts().
  std::call_once(bookOnce_, [this] {
    machine_ = machineName();
    book_ = std::make_unique<conflictBook>(cfapi::StoreFor(root_) + "/conflicts.json");
    if (book_->loadError()) logf("drive: %s; conflicts noted before are not restored", book_->loadError().c_str());
  });
  return *book_;
}

Error Provider::keepBoth(const Context& ctx, const Location& at, cfapi::LocalFile file, const LocalStamp& stamp,
                         const Error& conflict) {
  // Asked before anything is uploaded, so a failure here leaves no copy behind.
  auto [current, cerr] = conflictCurrent(ctx, *remote_, at, conflict);
  if (cerr)
    return Wrap(conflict,
                conflict.message() + ", and what the appliance holds now could not be asked: " + cerr.message());
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  // Must come before machine_ is used below, since this call fills it in.
  conflictBook& book = conflicts();
  // The copy must be on the appliance before the local file is touched, because the restore may
  // drop the local content.
  auto [copy, serr] = saveConflictCopy(ctx, *remote_, at, file.fd(), machine_, local);
  if (serr)
    return Wrap(conflict,
                conflict.message() + ", and this machine's version could not be saved beside it: " + serr.message());
  if (current)
    logf("drive: %s changed on the appliance while it was edited here; this machine's version was saved as %s, and "
         "the appliance's is the one here now",
         describe(at).c_str(), describe(copy).c_str());
  else
    logf("drive: %s was removed from the appliance while it was edited here; this machine's version was saved as %s",
         describe(at).c_str(), describe(copy).c_str());
  noteConflict(at, copy);
  // Recorded before the restore so that an interrupted one is found again. The empty time becomes
  // now, so an unchanged file counts as in use for about 120 seconds and the first restore
  // normally ends with ErrNotRestored.
  book.record(at, stamp, copy, current, {});
  dropReplaced(at);
  forgetUnmarked(at);
  // This handle is given up before restoreAfterConflict asks for an exclusive one.
  file = cfapi::LocalFile();
  return restoreAfterConflict(at, stamp, copy, current);
}

// An ErrNotRestored result keeps the record for another try. Success and a new edit both drop it.
Error Provider::restoreAfterConflict(const Location& at, const LocalStamp& stamp, const Location& copy,
                                     const std::optional<phone::DriveVersion>& current) {
  std::string path = Local(root_, at);
  std::string at_ = describe(at), copy_ = describe(copy);
  auto [st, lerr] = Lstat(path);
  if (lerr) {
    conflicts().forget(at);
    return {};
  }
  auto editedAgain = [&] {
    conflicts().forget(at);
    return Errorf("%s was edited again after its copy was saved as %s; the new edit goes on its own", at_.c_str(),
                  copy_.c_str());
  };
  // A cheap first check; it is repeated once the exclusive handle is held, because the file can
  // change while the tests in between run.
  if (!(stampOf(st) == stamp)) return editedAgain();
  if (editorHolds(Local(root_, at.Parent()), at.Name()))
    return Wrapf(ErrNotRestored, "%w: %s is still open in an editor", at_.c_str());
  if (auto busy = conflicts().stillBusy(at, std::chrono::system_clock::now()); busy.count() > 0)
    return Wrapf(ErrNotRestored, "%w: %s was in use moments ago (another %s untouched first)", at_.c_str(),
                 seconds(busy).c_str());
  if (auto holders = holdersOf(path); !holders.empty())
    return Wrapf(ErrNotRestored, "%w: %s is still open (held by %s)", at_.c_str(), joined(holders).c_str());
  auto [f, herr] = cfapi::ExclusiveHandleFor(path);
  if (herr) return Wrapf(ErrNotRestored, "%w: %s is still open (%s)", at_.c_str(), herr.c_str());
  if (!handleStillHolds(f.fd(), stamp)) return editedAgain();

  // With no version on the appliance there is nothing to encode, so a fixed marker is stored.
  std::string identity = current ? encodeIdentity(Identity{at.Share, at.Path, current->MTime, current->Size,
                                                           current->Version})
                                 : std::string("unknown");
  Error err;
  // A file that is not a placeholder, such as one an editor wrote anew, has to be converted before
  // it can be updated.
  if (cfapi::GetPlaceholderInfo(f).err) err = cfapi::ConvertToPlaceholder(f, identity, 0);
  if (!err) {
    if (current) {
      phone::DriveEntry e;
      e.Name = at.Name();
      e.Kind = "file";
      e.Size = current->Size;
      e.MTime = current->MTime;
      e.Stat = true;
      e.ReadOnly = (st.mode & 0200) == 0;  // the owner may not write
      e.Version = current->Version;
      cfapi::FsMetadata meta = entryMetadata(fileTimeNow(), e);
      // Dehydrating drops this machine's content, so the next read fetches the appliance's.
      err = cfapi::UpdatePlaceholder(f, &meta, identity, cfapi::kUpdateFlagMarkInSync | cfapi::kUpdateFlagDehydrate);
    } else {
      // No dehydration here: the appliance has no content to fetch later, so what is on disk
      // stays.
      err = cfapi::UpdatePlaceholder(f, nullptr, identity, cfapi::kUpdateFlagMarkInSync);
    }
  }
  f = cfapi::LocalFile();
  // The record is still in the book at this point, so the restore can be tried again.
  if (err) return Wrapf(ErrNotRestored, "%w: %s: %s", at_.c_str(), err.c_str());
  conflicts().forget(at);
  dropReplaced(at);
  forgetUnmarked(at);
  if (!at.Parent().IsRoot()) relist(at);
  tracef("drive: %s is the appliance's version again; this machine's is %s", at_.c_str(), copy_.c_str());
  return {};
}

void Provider::noteConflict(const Location& at, const Location& copy) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard<std::mutex> l(alertsMu_);
    // Copied under the lock and called outside it, so a slow alert does not hold alertsMu_ and one
    // that needs that mutex does not deadlock.
    fn = conflictAlert_;
  }
  if (fn) fn(describe(at), describe(copy));
}

// Reads the version from the placeholder's identity while the old file can still be opened. A
// failure is only traced, and nothing is stored for at.
void Provider::rememberReplaced(const Location& at, const std::string& localPath) {
  auto [f, err] = cfapi::HandleFor(localPath, false);
  if (!err) {
    auto [info, ierr] = cfapi::GetPlaceholderInfo(f);
    err = ierr;
    if (!err) {
      Identity id;
      if (!decodeIdentity(info.identity, id)) {
        err = Error::New("its identity cannot be read");
      } else {
        std::lock_guard<std::mutex> l(replacedMu_);
        replaced_[at] = phone::DriveVersion{id.mtime, id.size, id.version};
        tracef("drive: %s is moved aside to be saved over; its replacement is held to %s", describe(at).c_str(),
               id.version.c_str());
        return;
      }
    }
  }
  tracef("drive: cannot read the version of %s as it is moved aside: %s", describe(at).c_str(), err.c_str());
}

std::pair<phone::DriveVersion, bool> Provider::replacedVersion(const Location& at) {
  std::lock_guard<std::mutex> l(replacedMu_);
  auto it = replaced_.find(at);
  if (it == replaced_.end()) return {phone::DriveVersion{}, false};
  // The flag tells a remembered version from none, since a default DriveVersion is also a value.
  return {it->second, true};
}

void Provider::dropReplaced(const Location& at) {
  std::lock_guard<std::mutex> l(replacedMu_);
  replaced_.erase(at);
}

}  // namespace quelt::drive
