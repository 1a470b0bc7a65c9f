// Write-back: a queued location goes to the appliance, conditional on the
// version the local copy derives from, and is marked in sync with the version
// written so the next upload is held to it.
#include <cstring>

#include "internal/base/file.h"
#include "internal/drive/conflicts.h"
#include "internal/drive/delta.h"
#include "internal/drive/provider.h"
#include "internal/drive/store.h"

namespace quelt::drive {

namespace {

using namespace std::chrono_literals;
using phone::DriveVersion;

// Covers one whole call of send: the block comparison, a patch and, if that falls through, the
// full upload after it.
constexpr auto kUploadLimit = 2h;
// For the short calls, Stat and Mkdir, so a silent appliance does not hold up a location for
// hours.
constexpr auto kOpLimit = 30s;
// Above this, a refused create is not compared byte by byte with what the
// appliance holds.
constexpr int64_t kCompareLimit = 256 << 20;
constexpr size_t kChunk = 1 << 20;

long long ll(int64_t v) { return static_cast<long long>(v); }

// A file that is gone shows up in two forms, as this status from the layer or as an ordinary
// not-exist error, depending on which call met it.
bool missing(const Error& err) {
  const cfapi::CfError* cf = cfapi::AsCfError(err);
  return (cf && cf->status == static_cast<int32_t>(0x80070002)) || IsNotExist(err);
}

bool notPlaceholder(const Error& err) {
  const cfapi::CfError* cf = cfapi::AsCfError(err);
  return cf && cf->status == cfapi::kResultNotPlaceholder;
}

// For log lines only. The appliance's version string is preferred; time and size stand in when it
// gave none.
std::string versionText(const std::optional<DriveVersion>& v) {
  if (!v) return "no version";
  if (!v->Version.empty()) return "version " + v->Version;
  return Format("mtime %lld size %lld", ll(v->MTime), ll(v->Size));
}

// The version a placeholder's identity names; none when it names none (an
// entry listed without its time and size).
bool baseFromIdentity(const std::string& identity, std::optional<DriveVersion>& base) {
  Identity id;
  if (!decodeIdentity(identity, id)) return false;
  // An identity with no version and a zero time, such as the one writeBackFolder stores, leaves
  // base as it was but still counts as readable.
  if (!id.version.empty() || id.mtime != 0) base = DriveVersion{id.mtime, id.size, id.version};
  return true;
}

// The whole file from its start, as it is sent.
phone::BodyStream fileBody(int fd, int64_t size) {
  // The offset is shared so that copies of the reader continue one position instead of each
  // starting again. The descriptor is borrowed and must stay open until the upload ends. Each new
  // body starts at 0, which lets a whole upload follow a failed patch.
  auto pos = std::make_shared<int64_t>(0);
  phone::BodyStream body;
  body.length = size;
  body.read = [fd, pos](char* buf, size_t n) -> Result<size_t> {
    auto [r, err] = StoredReadAt(fd, buf, n, *pos, "");
    if (err) return err;
    *pos += static_cast<int64_t>(r);
    return r;
  };
  return body;
}

std::string parentPath(const Location& at) { return at.Parent().Path; }

}  // namespace

LocalStamp stampOf(const FileInfo& info) {
  // Size and modification time in nanoseconds stand for the content: equal stamps are taken as an
  // unchanged file.
  return {info.size, std::chrono::duration_cast<std::chrono::nanoseconds>(info.modified.time_since_epoch()).count()};
}

bool handleStillHolds(int fd, const LocalStamp& stamp) {
  auto [info, err] = StatFd(fd, "");
  // A failed stat counts as a change, so the file is not marked in sync on a guess.
  return !err && stampOf(info) == stamp;
}

// Looks at what the path is now, works out which version the edit is based on, sends it, and
// leaves the marking to finishSent. Success with nothing sent is normal: the file may be gone,
// scratch, in sync or not fully on disk.
Error Provider::writeBack(const Context& ctx, const Location& at) {
  if (!ValidLocation(at)) return Error::New(Format("%s is not a location the appliance would accept", describe(at).c_str()));
  const std::string path = Local(root_, at);
  const std::string where = describe(at);
  FileInfo st;
  {
    // This first look only settles the type; its handle closes with the block, before the file is
    // opened for sending.
    auto [raw, err] = cfapi::OpenRaw(path);
    if (err) {
      if (missing(err)) {
        tracef("drive: %s is gone; nothing to send", where.c_str());
        // Otherwise a later file of the same name could be held to the version sent for this one.
        forgetUnmarked(at);
        return {};
      }
      return err;
    }
    auto [info, serr] = StatFd(raw.fd(), path);
    if (serr) return serr;
    st = info;
  }
  if (st.dir) return writeBackFolder(ctx, at, path);
  if (!st.regular) {
    tracef("drive: %s is not a regular file; not sent", where.c_str());
    return {};
  }
  if (transientName(at.Name())) {
    tracef("drive: %s is scratch; not sent", where.c_str());
    return {};
  }

  auto [f, oerr] = cfapi::HandleFor(path, false);
  if (oerr) {
    if (missing(oerr)) {
      tracef("drive: %s is gone; nothing to send", where.c_str());
      return {};
    }
    return Wrapf(oerr, "cannot open %s: %w", path.c_str());
  }
  auto [opened, oserr] = StatFd(f.fd(), path);
  if (oserr) return oserr;
  // Taken again from the handle that will be read, since the path may have been replaced since the
  // first look. The stamp must describe the bytes that are sent.
  st = opened;
  const LocalStamp stamp = stampOf(st);
  const int64_t size = stamp.size;

  std::optional<DriveVersion> base;
  bool placeholder = false;
  auto [info, ierr] = cfapi::GetPlaceholderInfo(f);
  if (!ierr) {
    placeholder = true;
    if (info.inSync) {
      tracef("drive: %s is in sync; nothing to send", where.c_str());
      // With local and appliance copies in step, notes about an unfinished conflict or mark no
      // longer apply.
      conflicts().forget(at);
      forgetUnmarked(at);
      return {};
    }
    // Only a time or size change reaches a file that is not all on disk
    // (writes fetch it whole first); its holes are not the user's bytes.
    auto [state, serr] = cfapi::PlaceholderState(f);
    // A state that cannot be read is not taken as partial, and the upload goes on.
    if (!serr && (state & cfapi::kStatePartial)) {
      tracef("drive: %s is not all on disk; nothing of it to send", where.c_str());
      return {};
    }
    if (baseFromIdentity(info.identity, base))
      tracef("drive: %s is dirty; sending %lld bytes if it is still %s", where.c_str(), ll(size),
             versionText(base).c_str());
    else
      tracef("drive: %s is dirty and its recorded version is unreadable; sending it unconditionally", where.c_str());
  } else if (notPlaceholder(ierr)) {
    tracef("drive: %s has no readable placeholder record (%s); sending it unconditionally", where.c_str(),
           ierr.c_str());
  } else {
    return Wrapf(ierr, "cannot read the record of %s: %w", path.c_str());
  }

  if (auto rec = sentUnmarked(at)) {
    // These very bytes went up before and only the mark failed, so marking is tried again without
    // sending.
    if (rec->stamp == stamp) return finishSent(ctx, at, path, stamp, rec->written, placeholder);
    // The file was edited after that upload, so the edit is based on what we wrote then. If
    // version 4 was opened and 5 was sent, holding the edit to 4 would report our own upload as a
    // conflict.
    if (rec->written) base = rec->written;
  }

  // Its copy is saved already: only the appliance's version is left to put
  // back. A record for another stamp is dropped and the new edit goes up.
  if (auto rec = conflicts().pending(at, stamp)) {
    // Lets go of our own handle before the appliance's version is put back in the file's place.
    f = cfapi::LocalFile();
    return restoreAfterConflict(at, stamp, rec->copy, rec->current);
  }

  // The limit applies to the upload alone; what follows uses ctx, because uctx is cancelled right
  // after the send.
  auto [uctx, cancel] = Context::WithTimeout(ctx, kUploadLimit);
  auto [sent, serr] = send(uctx, at, f.fd(), size, base, placeholder);
  cancel();
  if (serr) {
    // A conflict or a refused create where the appliance already holds
    // exactly these bytes is an upload that happened (a run killed before it
    // could mark the file).
    bool taken = phone::DriveConflictCurrent(serr).second || Is(serr, phone::ErrDriveExists);
    if (taken) {
      if (auto there = alreadyThere(ctx, at, f.fd(), size)) {
        logf("drive: %s already holds these bytes on the appliance", where.c_str());
        return finishSent(ctx, at, path, stamp, there, placeholder);
      }
      // A new file whose name was taken on the appliance meanwhile is a
      // conflict like any other.
      // Either way both versions are kept.
      Error conflict = Is(serr, phone::ErrDriveExists) ? phone::DriveConflict(std::nullopt) : serr;
      // The handle moves on with the stamp, so the bytes kept are those of the file that was
      // offered.
      return keepBoth(ctx, at, std::move(f), stamp, conflict);
    }
    // The error is still returned: queueing the parent does not send this file.
    offerMissingParent(at, serr);
    return serr;
  }
  if (sent.whole) logf("drive: sent %s (%lld bytes)", where.c_str(), ll(size));
  return finishSent(ctx, at, path, stamp, sent.written, placeholder);
}

// Picks one of three routes. A file with neither record nor base is created, which the appliance
// refuses if the name is taken. A large placeholder tries a delta first. The rest is written
// whole, held to base; that includes a file without a record whose earlier upload gave it a base,
// as creating it again would be refused.
Result<Provider::Sent> Provider::send(const Context& ctx, const Location& at, int fd, int64_t size,
                                      const std::optional<DriveVersion>& base, bool placeholder) {
  const std::string folder = parentPath(at);
  if (!placeholder && !base) {
    auto [v, err] = remote_->Create(ctx, at.Share, folder, at.Name(), fileBody(fd, size));
    if (err) return err;
    return Sent{true, v};
  }
  if (placeholder && size >= kDeltaMinSize && !noDelta_) {
    bool done = false;
    auto [s, err] = sendDelta(ctx, at, fd, size, base, done);
    if (err) return err;
    // Without an error and without done the delta was only not possible, and the whole file goes
    // up below.
    if (done) return s;
  }
  auto [v, err] = remote_->Write(ctx, at.Share, folder, at.Name(), fileBody(fd, size), base);
  if (err) return err;
  return Sent{true, v};
}

// Tells three results apart: done with the version written, not done so the caller sends the whole
// file, or an error that ends the upload. Trouble in preparing a delta is never an error here,
// since a whole upload does not depend on it.
Result<Provider::Sent> Provider::sendDelta(const Context& ctx, const Location& at, int fd, int64_t size,
                                           const std::optional<DriveVersion>& base, bool& done) {
  done = false;
  const std::string where = describe(at);
  auto [blocks, err] = remote_->BlockHashes(ctx, at.Share, at.Path);
  if (Is(err, phone::ErrDriveNoBlocks)) {
    // exchange returns the old value, so the message is logged once even when several uploads find
    // out together. From then on send skips the delta.
    if (!noDelta_.exchange(true)) logf("drive: this appliance cannot describe files block by block; saves will send whole files");
    return Sent{};
  }
  if (err) {
    tracef("drive: cannot describe %s block by block (%s); sending it whole", where.c_str(), err.c_str());
    return Sent{};
  }
  auto [plan, perr] = planDelta(fd, size, blocks.BlockSize, blocks.Size, blocks.Hashes);
  if (perr) {
    tracef("drive: cannot compare %s with the appliance (%s); sending it whole", where.c_str(), perr.c_str());
    return Sent{};
  }
  if (!plan.worth) {
    tracef("drive: %s is not worth a delta; sending all %lld bytes", where.c_str(), ll(size));
    return Sent{};
  }
  size_t runs = plan.spans.size();
  auto [v, werr] = remote_->Patch(ctx, at.Share, parentPath(at), at.Name(), size, deltaBody(fd, plan.spans), base);
  if (Is(werr, phone::ErrDriveNoBlocks)) {
    if (!noDelta_.exchange(true)) logf("drive: this appliance does not accept patches; saves will send whole files");
    return Sent{};
  }
  // This concerns one patch only, so noDelta_ stays as it is and the next save may try a delta
  // again.
  if (Is(werr, phone::ErrDrivePatchRefused)) {
    logf("drive: the appliance refused the patch for %s; sending it whole this time", where.c_str());
    return Sent{};
  }
  // A conflict has to reach writeBack, which keeps both versions; falling back to a whole upload
  // here would hide it.
  if (werr) return werr;
  logf("drive: sent %s as a delta: %lld of %lld bytes in %zu run(s)", where.c_str(), ll(plan.bytes), ll(size), runs);
  done = true;
  return Sent{false, v};
}

// Answers with the appliance's version only when its content was compared and found equal. A
// failed call, a difference or a file too large to compare gives nothing, and the caller treats
// the upload as a conflict.
std::optional<DriveVersion> Provider::alreadyThere(const Context& ctx, const Location& at, int fd, int64_t size) {
  auto [sctx, cancel] = Context::WithTimeout(ctx, kOpLimit);
  auto [e, err] = remote_->Stat(sctx, at.Share, at.Path);
  cancel();
  // The size is the cheap test and rules out most differing files before any content is compared.
  if (err || e.IsDir() || e.Size != size) return std::nullopt;
  DriveVersion v{e.MTime, e.Size, e.Version};
  // Digests when the appliance gives them; else the bytes themselves.
  auto [blocks, berr] = remote_->BlockHashes(ctx, at.Share, at.Path);
  if (!berr && blocks.Size == size && blocks.BlockSize > 0) {
    std::string buf;
    for (size_t j = 0; j < blocks.Hashes.size(); ++j) {
      int64_t off = static_cast<int64_t>(j) * blocks.BlockSize;
      // The last block may be short: 10 bytes in blocks of 4 are read as 4, 4 and 2.
      buf.resize(static_cast<size_t>(std::min(blocks.BlockSize, size - off)));
      auto [r, rerr] = StoredReadAt(fd, buf.data(), buf.size(), off, "");
      if (rerr || r != buf.size() || blockDigest(buf) != blocks.Hashes[j]) return std::nullopt;
    }
    // Matching digests must also cover the whole file. Two digests of 4-byte blocks prove 8 of 10
    // bytes, which is not enough.
    if (static_cast<int64_t>(blocks.Hashes.size()) * blocks.BlockSize < size) return std::nullopt;
    return v;
  }
  if (size > kCompareLimit) return std::nullopt;
  auto [stream, rerr] = remote_->Read(ctx, at.Share, at.Path, 0, -1, v);
  if (rerr) return std::nullopt;
  std::string theirs(kChunk, '\0'), ours(kChunk, '\0');
  int64_t off = 0;
  bool same = true;
  while (same) {
    auto [n, e2] = stream.Body->Read(theirs.data(), theirs.size());
    if (e2) {
      same = false;
      break;
    }
    if (n == 0) break;
    auto [r, oerr] = StoredReadAt(fd, ours.data(), n, off, "");
    // A short local read counts as a difference, like a differing byte.
    same = !oerr && r == n && std::memcmp(ours.data(), theirs.data(), n) == 0;
    off += static_cast<int64_t>(n);
  }
  (void)stream.Close();
  // off counts the bytes received, so a stream that stopped early does not pass as equal just
  // because its beginning matched.
  if (!same || off != size) return std::nullopt;
  return v;
}

// Marks the file in sync only if it is still what was sent. If it cannot be opened alone or
// marked, the upload is remembered in unmarked_ and an error returned, so the next writeBack with
// the same stamp comes straight back here. If it changed, it is queued again.
Error Provider::finishSent(const Context& ctx, const Location& at, const std::string& path, const LocalStamp& stamp,
                           const std::optional<DriveVersion>& written, bool placeholder) {
  const std::string where = describe(at);
  // Only while nothing has it open through the mount: a write between the
  // check below and the mark would otherwise be marked in sync unsent.
  auto [f, err] = cfapi::ExclusiveHandleFor(path);
  if (err) {
    {
      // The lock covers only the map; recordSent opens and updates the file and runs after it is
      // released.
      std::lock_guard<std::mutex> l(writeMu_);
      unmarked_[at] = SentRecord{stamp, written};
    }
    recordSent(at, path, written);
    return Wrapf(err, "uploaded %s but cannot reopen it to mark it in sync: %w", where.c_str());
  }
  // Checked after the exclusive open, so the answer still holds when the mark is made.
  if (handleStillHolds(f.fd(), stamp)) {
    if (Error merr = markSynced(ctx, f, at, written, placeholder)) {
      {
        std::lock_guard<std::mutex> l(writeMu_);
        unmarked_[at] = SentRecord{stamp, written};
      }
      recordSent(at, path, written);
      return Wrapf(merr, "uploaded %s but could not mark it in sync: %w", where.c_str());
    }
    forgetUnmarked(at);
    return {};
  }
  tracef("drive: %s changed while it was being sent; it goes again", where.c_str());
  // The newer edit is now based on what was just written: after version 5 went up, the file's
  // record names 5, and the next upload is held to that.
  recordSent(at, path, written);
  forgetUnmarked(at);
  enqueue(at);
  return {};
}

// Stores the written version in the file's own record without marking it in sync. It is best
// effort: failures are only traced, and with no known version the old record stays.
void Provider::recordSent(const Location& at, const std::string& path, const std::optional<DriveVersion>& written) {
  if (!written) return;
  const std::string where = describe(at);
  // The stored file, so an application holding it open does not stop it.
  auto [f, err] = cfapi::HandleFor(path, false);
  if (err) {
    tracef("drive: cannot record what was sent of %s: %s", where.c_str(), err.c_str());
    return;
  }
  std::string id = encodeIdentity(Identity{at.Share, at.Path, written->MTime, written->Size, written->Version});
  if (id.empty()) id = "unknown";
  Error uerr;
  // A file without a record has to be converted, one with a record is updated. The flags are 0 in
  // both cases, so the file still counts as having something to send.
  if (cfapi::GetPlaceholderInfo(f).err)
    uerr = cfapi::ConvertToPlaceholder(f, id, 0);
  else
    uerr = cfapi::UpdatePlaceholder(f, nullptr, id, 0);
  if (uerr) {
    tracef("drive: cannot record what was sent of %s: %s", where.c_str(), uerr.c_str());
    return;
  }
  tracef("drive: %s is held to %s from now on", where.c_str(), versionText(written).c_str());
}

std::optional<Provider::SentRecord> Provider::sentUnmarked(const Location& at) {
  std::lock_guard<std::mutex> l(writeMu_);
  auto it = unmarked_.find(at);
  if (it == unmarked_.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is gone.
  return it->second;
}

void Provider::forgetUnmarked(const Location& at) {
  std::lock_guard<std::mutex> l(writeMu_);
  unmarked_.erase(at);
}

// Expects a handle from the exclusive open, with the stamp already checked by finishSent. If the
// upload gave no version, the appliance is asked for it; when that fails too, the file is still
// marked, under the identity "unknown".
Error Provider::markSynced(const Context& ctx, const cfapi::LocalFile& f, const Location& at,
                           std::optional<DriveVersion> written, bool placeholder) {
  if (!written) {
    auto [sctx, cancel] = Context::WithTimeout(ctx, kOpLimit);
    auto [e, err] = remote_->Stat(sctx, at.Share, at.Path);
    cancel();
    if (err)
      logf("drive: could not re-read %s after uploading it; its version is left unknown: %s", describe(at).c_str(),
           err.c_str());
    else
      written = DriveVersion{e.MTime, e.Size, e.Version};
  }
  std::string id;
  if (written) id = encodeIdentity(Identity{at.Share, at.Path, written->MTime, written->Size, written->Version});
  if (id.empty()) id = "unknown";
  if (!placeholder) return cfapi::ConvertToPlaceholder(f, id, cfapi::kConvertFlagMarkInSync);
  // With no version there is no time or size to set, so no metadata is passed.
  if (!written) return cfapi::UpdatePlaceholder(f, nullptr, "unknown", cfapi::kUpdateFlagMarkInSync);
  cfapi::FsMetadata meta;
  int64_t ft = cfapi::FileTimeFromUnix(written->MTime, 0);
  // All four times take the version's modification time, so the local file shows what the
  // appliance recorded and not the moment of the save.
  meta.basicInfo = {ft, ft, ft, ft, cfapi::kAttributeNormal};
  meta.fileSize = written->Size;
  return cfapi::UpdatePlaceholder(f, &meta, id, cfapi::kUpdateFlagMarkInSync);
}

// Creates the folder on the appliance, gives the local one a record, and only then offers its
// contents, which need their parent to exist there.
Error Provider::writeBackFolder(const Context& ctx, const Location& at, const std::string& path) {
  const std::string where = describe(at);
  {
    auto [f, err] = cfapi::HandleFor(path, false);
    if (err) return Wrapf(err, "cannot open %s: %w", path.c_str());
    // A record means the appliance already knows the folder. The block closes the handle before
    // the network call.
    if (!cfapi::GetPlaceholderInfo(f).err) {
      tracef("drive: %s came from the appliance; nothing to create", where.c_str());
      return {};
    }
  }
  auto [mctx, cancel] = Context::WithTimeout(ctx, kOpLimit);
  Error merr = remote_->Mkdir(mctx, at.Share, parentPath(at), at.Name());
  cancel();
  // A folder that is already there is what was wanted, so it is adopted like a new one.
  if (Is(merr, phone::ErrDriveExists)) {
    tracef("drive: the folder %s was already on the appliance", where.c_str());
  } else if (merr) {
    offerMissingParent(at, merr);
    return merr;
  } else {
    logf("drive: created the folder %s", where.c_str());
  }
  auto [f, err] = cfapi::HandleFor(path, true);
  if (err) return Wrapf(err, "created %s but cannot reopen it: %w", where.c_str());
  // Zero time and size and an empty version: baseFromIdentity finds no version in such an
  // identity.
  std::string id = encodeIdentity(Identity{at.Share, at.Path, 0, 0, ""});
  if (Error cerr = cfapi::ConvertToPlaceholder(f, id, cfapi::kConvertFlagMarkInSync))
    return Wrapf(cerr, "created %s but could not mark it in sync: %w", where.c_str());
  enumerated(at);
  // A folder moved in whole arrives as one name: what it holds goes up too.
  offerContents(at, path);
  return {};
}

// Climbs one level for each failed try. If "a/b/c.txt" finds no parent, "a/b" is queued; if that
// fails the same way, writeBackFolder queues "a". It stops at the share's root, which has an empty
// path and is not created from here.
void Provider::offerMissingParent(const Location& at, const Error& err) {
  if (!Is(err, phone::ErrDriveNotFound)) return;
  Location parent = at.Parent();
  if (parent.Share.empty() || parent.Path.empty()) return;
  tracef("drive: %s is missing on the appliance; queueing it", describe(parent).c_str());
  enqueue(parent);
}

// Takes the appliance's present time, size and version into the local record. If the appliance
// does not answer or the file cannot be opened, the old record stays.
void Provider::refreshIdentity(const Context& ctx, const Location& at) {
  auto [sctx, cancel] = Context::WithTimeout(ctx, kOpLimit);
  auto [e, err] = remote_->Stat(sctx, at.Share, at.Path);
  cancel();
  if (err) return;
  auto [f, ferr] = cfapi::HandleFor(Local(root_, at), true);
  if (ferr) return;
  int64_t ft = cfapi::FileTimeFromUnix(e.MTime, 0);
  cfapi::FsMetadata meta = entryMetadata(ft, e);
  std::string id = encodeIdentity(Identity{at.Share, at.Path, e.MTime, e.Size, e.Version});
  if (id.empty()) id = "unknown";
  // The flags are 0, so this does not itself mark the file in sync.
  if (Error uerr = cfapi::UpdatePlaceholder(f, &meta, id, 0))
    logf("drive: refreshing the identity of %s: %s", describe(at).c_str(), uerr.c_str());
}

}  // namespace quelt::drive
