// What the provider calls: registration, connection, answers to parked
// requests, and placeholder updates on stored files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/cfapi/mount_linux.h"
#include "internal/drive/cfapi/store_linux.h"

namespace quelt::drive::cfapi {

using namespace linuxfs;

namespace {

// Guards gOptions only. gNextKey is atomic and is taken without this lock.
std::mutex gOptMu;
LayerOptions gOptions;
// Counts up from 1, so each connection made by this process gets a number of its own.
std::atomic<ConnectionKey> gNextKey{1};

Error invalidRequest(const char* call, const std::string& why) {
  return PlatformError(call, kResultInvalidRequest, why);
}

Error notConnected(const char* call) {
  return PlatformError(call, kResultProviderNotRunning, "no provider is connected to this sync root");
}

// A relative XDG_DATA_HOME is ignored like an unset one, since the store must not depend on the
// working directory. Without a home folder the result is empty, which RegisterSyncRoot turns into
// an error.
std::string defaultStore() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/quelt/drive";
  auto [home, err] = HomeDir();
  if (err) return {};
  return home + "/.local/share/quelt/drive";
}

// The store already known for this root wins, then the configured one, then the default. A root
// therefore keeps its store when the options change later.
std::string storeFor(const std::string& root) {
  std::string s = StoreForRoot(root);
  if (!s.empty()) return s;
  s = CurrentOptions().store;
  return s.empty() ? defaultStore() : s;
}

// Two lowercase digits per byte, high half first: the byte 0x4A gives "4a". The loop variable is
// unsigned so that bytes from 0x80 up do not become negative indexes.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

// Opens the stored file of a mount path: for the node table lookups below.
struct FileRef {
  MountRef mount;  // null when the root is not mounted here
  NodeRef node;    // null when the kernel has not looked it up
  std::string xpath;
  // Left empty by fileRef; withRecord fills it in once it knows the store folder.
  std::string ids;
  bool dir = false;
  struct stat st {};
};

// Size, times and inode come from the open descriptor. The path only decides whether the file lies
// in a sync root, while mount and node are found by device and inode number.
Result<FileRef> fileRef(const LocalFile& f, const char* call) {
  FileRef r;
  if (f.fd() < 0) return PlatformError(call, static_cast<int32_t>(0x80070006), "the handle is not open");
  if (::fstat(f.fd(), &r.st) != 0) return store::SysError(call, errno);
  r.dir = S_ISDIR(r.st.st_mode);
  r.xpath = store::FdPath(f.fd());
  std::string backing;
  MountForPath(f.path(), backing);
  if (backing.empty()) return PlatformError(call, static_cast<int32_t>(0x80070186), "the file is not in a sync root");
  r.mount = MountForInode(r.st.st_dev, r.st.st_ino, r.node);
  return r;
}

// Accepts exactly one path component of 1 to 255 bytes. A slash or ".." would let the *at calls
// leave the folder being filled, and an embedded NUL would cut the name short at c_str().
bool validName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.size() < 256 && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

}  // namespace

std::string StoreFor(const std::string& root) { return storeFor(root); }

void Configure(const LayerOptions& options) {
  std::lock_guard<std::mutex> l(gOptMu);
  gOptions = options;
}

// Hands out a copy, so the caller can read it without holding gOptMu.
LayerOptions CurrentOptions() {
  std::lock_guard<std::mutex> l(gOptMu);
  return gOptions;
}

// Only success is remembered. After a failure the next call checks everything again, so FUSE can
// be installed while the program runs.
Error Available() {
  static std::mutex mu;
  static bool ok = false;
  std::lock_guard<std::mutex> l(mu);
  if (ok) return {};
  Error err;
  if (!fusebind::Bind(err)) return err;
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return Wrapf(store::SysError("open", errno), "this system has no FUSE (install fuse3; /dev/fuse is missing): %w");
  }
  ::close(fd);
  // Mounting without root rights goes through the fusermount3 helper, so it must be found too.
  if (::geteuid() != 0) {
    bool found = false;
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Walks the entries between colons. For "/usr/bin:/bin" (13 characters) the first entry ends
    // at 8 and the next starts at 9; it ends at 13, which sets start to 14 and stops the loop.
    while (start <= p.size() && !found) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string dir = p.substr(start, end - start);
      if (!dir.empty() && ::access((dir + "/fusermount3").c_str(), X_OK) == 0) found = true;
      start = end + 1;
    }
    if (!found)
      return Wrapf(Error::New("fusermount3 is not on PATH"),
                   "this system has no FUSE (install fuse3; /dev/fuse is missing): %w");
  }
  ok = true;
  return {};
}

// Prepares the store and the root folder, writes registration.json, then makes sure the stored
// tree has a record. Nothing is mounted here; ConnectSyncRoot does that and refuses a root without
// the registration file.
Error RegisterSyncRoot(const std::string& root, const SyncRegistration& registration, const SyncPolicies& policies,
                       uint32_t flags) {
  std::string storeDir = storeFor(root);
  if (storeDir.empty()) return PlatformError("RegisterSyncRoot", static_cast<int32_t>(0x80070003), "no home folder");
  // The store folder itself comes first, so it gets mode 0700 too. "root" holds the stored tree
  // and "ids" the identities kept outside a file's own record.
  for (const char* sub : {"", "/root", "/ids"}) {
    if (auto err = MakeDirs(storeDir + sub, 0700)) return Wrapf(err, "RegisterSyncRoot: %w");
  }
  std::string regPath = storeDir + "/registration.json";
  // The presence of registration.json is what marks a root as registered. With the update flag it
  // is simply replaced.
  if (!(flags & kRegisterFlagUpdate) && ::access(regPath.c_str(), F_OK) == 0)
    return PlatformError("RegisterSyncRoot", kResultAlreadyExists, "the sync root is already registered");
  struct stat st {};
  // ENOTCONN means that a FUSE mount is still there but the process serving it is gone. It has to
  // be unmounted before the folder can be used again.
  if (::stat(root.c_str(), &st) != 0 && errno == ENOTCONN) (void)Unmount(root);
  if (auto err = MakeDirs(root, 0755)) return Wrapf(err, "RegisterSyncRoot: %w");
  // With nothing mounted, the bare folder loses its write permission, so ordinary programs cannot
  // put files there that a later mount would cover.
  if (!MountForRoot(root)) ::chmod(root.c_str(), 0555);

  // The identity is arbitrary bytes, which a JSON string cannot hold as they are, hence the hex
  // form.
  nlohmann::json j = {
      {"root", root},
      {"providerName", registration.providerName},
      {"providerVersion", registration.providerVersion},
      {"syncRootIdentity", hex(registration.syncRootIdentity)},
      {"policies",
       {{"hydration", {policies.hydration.primary, policies.hydration.modifier}},
        {"population", {policies.population.primary, policies.population.modifier}},
        {"inSync", policies.inSync},
        {"hardLink", policies.hardLink}}},
  };
  if (auto err = WriteFileAtomic(regPath, j.dump(2) + "\n", 0600)) return err;

  std::string tree = storeDir + "/root";
  auto [rec, rerr] = store::ReadRecord(tree);
  if (rerr) return rerr;
  // An existing record stays as it is, so registering again keeps the root's id and what is known
  // of its listing.
  if (!rec) {
    Record r;
    store::NewId(r);
    // On a folder kPartial means that its listing has not been fetched in full; the last batch in
    // TransferPlaceholders clears it.
    r.set(Record::kPlaceholder | Record::kSyncRoot | Record::kPartial, true);
    if (auto err = store::WriteRecord(tree, r)) return err;
  }
  RememberRoot(root, storeDir);
  return {};
}

// The registration file is removed even if unmounting failed, and the first error is the one
// returned. A file already missing is no error. The stored tree and the ids folder are not touched
// here.
Error UnregisterSyncRoot(const std::string& root) {
  std::string storeDir = storeFor(root);
  Error err = Unmount(root);
  if (!storeDir.empty() && ::unlink((storeDir + "/registration.json").c_str()) != 0 && errno != ENOENT && !err)
    err = store::SysError("UnregisterSyncRoot", errno);
  return err;
}

// Checks run from the cheapest to the one with effects: FUSE present, table filled, root
// registered, and only then the mount.
Result<ConnectionKey> ConnectSyncRoot(const std::string& root, const std::vector<CallbackRegistration>& table,
                                      void* callbackContext, uint32_t) {
  if (auto err = Available()) return err;
  if (table.empty()) return PlatformError("ConnectSyncRoot", static_cast<int32_t>(0x80070057), "the callback table is empty");
  std::string storeDir = storeFor(root);
  if (::access((storeDir + "/registration.json").c_str(), F_OK) != 0)
    return PlatformError("ConnectSyncRoot", static_cast<int32_t>(0x80070186),
                         Format("the sync root at %s is not registered", root.c_str()));
  auto [m, err] = EnsureMounted(root, storeDir);
  if (err) return Wrapf(err, "ConnectSyncRoot: %w");
  // Testing and setting connected under one lock means that of two providers connecting at once,
  // one gets the key and the other an error.
  std::lock_guard<std::mutex> l(m->mu);
  if (m->connected)
    return PlatformError("ConnectSyncRoot", static_cast<int32_t>(0x8007017F),
                         Format("a provider is already connected to %s", root.c_str()));
  m->table = table;
  m->context = callbackContext;
  m->key = gNextKey++;
  m->connected = true;
  // Changes queued before this connection are dropped, so ReadChanges starts empty for the new
  // provider.
  m->overflowed = false;
  m->changes.clear();
  return m->key;
}

Error DisconnectSyncRoot(ConnectionKey key) {
  MountRef m = MountForKey(key);
  if (!m) return notConnected("DisconnectSyncRoot");
  m->disconnect();
  return {};
}

// Works in three steps: check the request and find the gaps under the lock, write the bytes
// without it, then take the lock again to record them and end the fetches they complete. The
// request may change during the write, so the last step looks everything up again.
Error TransferData(ConnectionKey key, TransferKey transfer, RequestKey request, std::string_view data, int64_t offset,
                   int64_t length, int32_t completionStatus) {
  constexpr const char* kCall = "CfExecute";
  MountRef m = MountForKey(key);
  if (!m) return notConnected(kCall);
  NodeRef n;
  // Each waiter is paired with the errno it is answered with, 0 for success. The list is filled
  // under the lock and handed to finish.
  std::vector<std::pair<WaiterRef, int>> done;
  Callback cancel;
  std::vector<std::pair<CallbackInfo, CallbackParameters>> cancels;
  RangeSet gaps;
  {
    std::lock_guard<std::mutex> l(m->mu);
    auto now = SteadyClock::now();
    // A settled request has had its own range answered but may still deliver the rest of the file
    // until its time runs out. Expired ones go before the lookup, so a late transfer is refused.
    std::erase_if(m->settled, [&](const auto& kv) { return kv.second.until <= now; });
    auto it = m->ops.find(request);
    auto sit = m->settled.find(request);
    // True while the fetch is still parked; otherwise only an entry in settled lets the transfer
    // through.
    bool asked = it != m->ops.end() && it->second->kind == CallbackType::FetchData;
    if ((!asked && sit == m->settled.end()) || transfer != request)
      return invalidRequest(kCall, Format("request %lld is not waiting for data: it ended, was cancelled or was never made",
                                          static_cast<long long>(request)));
    if (completionStatus != 0) {
      if (asked) {
        // Readers are still parked on this request, so they get the error.
        m->failOp(it->second, ErrnoForStatus(completionStatus), done);
      } else {
        // The request's own range was answered earlier, so a failure now only ends its right to
        // send more.
        m->settled.erase(sit);
      }
      // Skips the write and the bookkeeping. Leaving the block releases the lock.
      goto answer;
    }
    n = asked ? it->second->node : sit->second.node;
    struct stat st {};
    ::fstatat(n->fd, "", &st, AT_EMPTY_PATH);
    // Bytes already on disk are never written again: they may be the
    // user's own since.
    const auto& rec = m->record(*n);
    // With 0 to 4096 on disk, a transfer of 12288 bytes at offset 0 leaves one gap, 4096 to 12288.
    // For a file that is no longer partial there are no gaps, so nothing is written.
    if (rec && rec->has(Record::kPartial)) {
      for (const auto& gap : rec->onDisk.missing(offset, offset + length)) gaps.add(gap.start, gap.end);
    }
    // Any whole pages of the file are taken, not only those asked for: an
    // appliance without ranges hands over the file once from its start.
    bool aligned = offset % 4096 == 0 && (length % 4096 == 0 || offset + length == st.st_size);
    // In a file of 10000 bytes, offset 8192 with length 1808 is taken because it ends at the
    // file's end; length 1000 there is refused. The request stays open after a refusal, so the
    // provider can send a correct range.
    if (length <= 0 || static_cast<int64_t>(data.size()) != length || !aligned || offset < 0 ||
        offset + length > st.st_size) {
      int64_t start = asked ? it->second->start : 0, end = asked ? it->second->end : st.st_size;
      return invalidRequest(kCall, Format("the range %lld+%lld (%zu bytes given) cannot be taken; request %lld "
                                          "wants %lld+%lld of a file of %lld bytes, in 4 KiB pieces",
                                          static_cast<long long>(offset), static_cast<long long>(length), data.size(),
                                          static_cast<long long>(request), static_cast<long long>(start),
                                          static_cast<long long>(end - start), static_cast<long long>(st.st_size)));
    }
  }
  {
    // Write the stored file, keeping its times: they are the appliance's.
    int fd = ::open(m->backingPath(*n).c_str(), O_WRONLY | O_CLOEXEC);
    // A failed open or write leaves the request open and the record unchanged, so the range still
    // counts as missing and can be sent again.
    if (fd < 0) return store::SysError("open", errno);
    struct stat before {};
    ::fstat(fd, &before);
    // Gaps are positions in the file while data begins at offset: with offset 4096, a gap at 8192
    // is read from data at 4096.
    for (const auto& gap : gaps.spans()) {
      int64_t at = gap.start;
      while (at < gap.end) {
        ssize_t w = ::pwrite(fd, data.data() + (at - offset), static_cast<size_t>(gap.end - at), at);
        // An interrupted write is repeated; a short one goes on from where it stopped.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          int e = errno;
          ::close(fd);
          return store::SysError("pwrite", e);
        }
        at += w;
      }
    }
    // Must follow the last write, because each pwrite moves the modification time.
    timespec ts[2] = {before.st_atim, before.st_mtim};
    ::futimens(fd, ts);
    ::close(fd);
  }
  {
    std::lock_guard<std::mutex> l(m->mu);
    // The lock was free during the write, so the iterators found earlier may no longer be valid.
    auto it = m->ops.find(request);
    bool asked = it != m->ops.end();
    // Another transfer may have moved the request to settled meanwhile, which is fine. If it is in
    // neither table the bytes are not recorded and their range still counts as missing.
    if (!asked && m->settled.count(request) == 0)
      return invalidRequest(kCall, Format("request %lld ended while its data was being written",
                                          static_cast<long long>(request)));
    // This is the node's cached record, changed in place and then stored by persist.
    auto& rec = const_cast<std::optional<Record>&>(m->record(*n));
    bool whole = true;
    if (rec && rec->has(Record::kPartial)) {
      struct stat st {};
      ::fstatat(n->fd, "", &st, AT_EMPTY_PATH);
      // Ranges are added only after their bytes are written. If the process stops in between, they
      // are fetched again instead of being read as holes.
      rec->onDisk.add(offset, offset + length);
      // Once 0 to the file size is covered the file is whole. The ranges are then cleared, as they
      // have a meaning only while kPartial is set.
      if (rec->onDisk.covers(0, st.st_size)) {
        rec->set(Record::kPartial, false);
        rec->onDisk.clear();
      }
      whole = !rec->has(Record::kPartial);
      if (auto err = m->persist(*n)) {
        // The record could not be stored, so this request's readers get an input/output error and
        // do not stay parked.
        if (asked) m->failOp(it->second, EIO, done);
        m->finish(done);
        return err;
      }
    }
    // Every fetch of this file the bytes complete ends, this one included;
    // this one may go on handing over the rest of the file.
    std::vector<OpRef> ended;
    // A fetch of 0 to 8192 that receives 0 to 4096 still wants 4096 to 8192 and stays. Finished
    // ones are gathered first, because erasing from ops inside this loop would invalidate its
    // iterator.
    for (auto& [k, op] : m->ops) {
      if (op->node != n || op->kind != CallbackType::FetchData) continue;
      op->remaining.remove(offset, offset + length);
      if (op->remaining.empty()) ended.push_back(op);
    }
    cancel = m->callbackFor(CallbackType::CancelFetchData);
    for (auto& op : ended) {
      m->ops.erase(op->key);
      if (op->key == request) {
        // Its range is done but the file is not, so the provider may keep sending under the same
        // request number until the timeout.
        if (!whole) m->settled[request] = {n, SteadyClock::now() + m->opt.fetchTimeout};
      } else if (cancel) {
        // Its provider need not fetch what is on disk now.
        cancels.push_back(m->cancelFor(*op));
      }
    }
    if (whole) {
      // Nothing of the file is missing any more, so no request needs to stay open for it.
      std::erase_if(m->settled, [&](const auto& kv) { return kv.second.node == n; });
    } else if (auto sit = m->settled.find(request); sit != m->settled.end()) {
      // Each transfer restarts the timeout, so a long download lasts as long as its pieces keep
      // coming.
      sit->second.until = SteadyClock::now() + m->opt.fetchTimeout;
    }
    n->inflight.remove(offset, offset + length);
    m->collectReady(*n, done);
  }
answer:
  m->finish(done);
  // Runs after the lock is released: the callback is provider code, and a call from it back into
  // this layer would wait for the same lock.
  for (auto& [info, p] : cancels) m->invoke(cancel, info, p);
  return {};
}

// False for a settled request as well, although TransferData still takes data for it.
bool FetchPending(ConnectionKey key, RequestKey request) {
  MountRef m = MountForKey(key);
  if (!m) return false;
  std::lock_guard<std::mutex> l(m->mu);
  auto it = m->ops.find(request);
  return it != m->ops.end() && it->second->kind == CallbackType::FetchData;
}

namespace {

// Makes one placeholder below dirfd, its record written before it appears
// under its name: a crash leaves either nothing or a whole placeholder.
// Files are made unnamed (O_TMPFILE) and linked in at the end; folders,
// and file systems without unnamed files, get the name first and lose it
// again on a failure. st is the file as it was left.
Error makePlaceholder(int dirfd, const std::string& name, bool isDir, const PlaceholderCreateInfo& e,
                      const std::string& idsDir, Record& r, struct stat& st) {
  timespec ts[2];
  int64_t s, ns;
  UnixFromFileTime(e.fsMetadata.basicInfo.lastAccessTime, s, ns);
  ts[0] = {static_cast<time_t>(s), static_cast<long>(ns)};
  UnixFromFileTime(e.fsMetadata.basicInfo.lastWriteTime, s, ns);
  ts[1] = {static_cast<time_t>(s), static_cast<long>(ns)};
  // A zero write time means that no times were given. UTIME_OMIT leaves both as the system set
  // them at creation.
  if (e.fsMetadata.basicInfo.lastWriteTime == 0) ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;

  int fd = -1;
  bool named = false;
  if (isDir) {
    if (::mkdirat(dirfd, name.c_str(), 0755) != 0) return store::SysError("mkdir", errno);
    named = true;
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    // These errors mean that the file system or kernel has no unnamed files; others, such as a
    // full disk, are reported below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // O_EXCL makes a taken name fail here, before named is set, so the cleanup below cannot
      // remove a file that was there already.
      fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return store::SysError("open", errno);
      named = true;
    }
  }
  if (fd < 0) {
    // Saved first, because unlinkat may change errno.
    int e2 = errno;
    if (named) ::unlinkat(dirfd, name.c_str(), isDir ? AT_REMOVEDIR : 0);
    return store::SysError("open", e2);
  }
  Error err = store::WriteNewIdentityFd(fd, idsDir, r, e.fileIdentity);
  // Gives the file its full size without any data blocks; reads find the missing parts through
  // kPartial and the recorded ranges.
  if (!err && !isDir && e.fsMetadata.fileSize > 0 && ::ftruncate(fd, e.fsMetadata.fileSize) != 0)
    err = store::SysError("ftruncate", errno);
  // Comes after ftruncate, which would move the modification time.
  if (!err) ::futimens(fd, ts);
  // The path is a link to the open file, so it must be followed to link the file itself. linkat
  // does not replace an existing name, so one that appeared meanwhile makes this fail.
  if (!err && !named &&
      ::linkat(AT_FDCWD, store::FdPath(fd).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    err = store::SysError("link", errno);
  if (!err && ::fstat(fd, &st) != 0) err = store::SysError("fstat", errno);
  ::close(fd);
  // Undoes what was made: the name if it was already visible, and the identity file if the
  // identity went into the ids folder. An unnamed file vanishes when its descriptor is closed.
  if (err) {
    if (named) ::unlinkat(dirfd, name.c_str(), isDir ? AT_REMOVEDIR : 0);
    if (r.has(Record::kSidecar)) ::unlink((idsDir + "/" + r.idHex()).c_str());
  }
  return err;
}

}  // namespace

// Creates a batch of placeholders in the folder whose listing was asked for and returns how many
// were made. A bad entry gets its own result code and does not stop the others. The request stays
// open until lastBatch or a failure status.
Result<uint32_t> TransferPlaceholders(ConnectionKey key, TransferKey transfer, RequestKey request,
                                      std::vector<PlaceholderCreateInfo>& entries, int64_t, bool lastBatch,
                                      int32_t completionStatus) {
  constexpr const char* kCall = "CfExecute";
  MountRef m = MountForKey(key);
  if (!m) return Result<uint32_t>(0, notConnected(kCall));
  NodeRef dir;
  std::vector<std::pair<WaiterRef, int>> done;
  {
    // Held only to check the request and take the folder's node; the entries are created without
    // it, so other file operations go on meanwhile.
    std::lock_guard<std::mutex> l(m->mu);
    auto it = m->ops.find(request);
    if (it == m->ops.end() || it->second->kind != CallbackType::FetchPlaceholders || transfer != request)
      return Result<uint32_t>(0, invalidRequest(kCall, Format("request %lld is not waiting for a listing",
                                                              static_cast<long long>(request))));
    dir = it->second->node;
    if (completionStatus != 0) m->failOp(it->second, ErrnoForStatus(completionStatus), done);
  }
  if (completionStatus != 0) {
    m->finish(done);
    return Result<uint32_t>(0);
  }
  uint32_t processed = 0;
  for (auto& e : entries) {
    e.result = 0;
    const std::string& name = e.relativeFileName;
    if (!validName(name)) {
      e.result = kResultInvalidName;
      continue;
    }
    if (e.fileIdentity.size() > kMaxIdentity) {
      e.result = static_cast<int32_t>(0x80070057);
      continue;
    }
    bool isDir = (e.fsMetadata.basicInfo.fileAttributes & kAttributeDirectory) != 0;
    Record r;
    store::NewId(r);
    r.set(Record::kPlaceholder, true);
    // A new folder still needs its listing and a file with a size needs its data. An empty file
    // has nothing to fetch and is whole at once.
    r.set(Record::kPartial, isDir || e.fsMetadata.fileSize > 0);
    r.set(Record::kInSync, (e.flags & kPlaceholderCreateFlagMarkInSync) != 0);
    r.set(Record::kReadOnly, (e.fsMetadata.basicInfo.fileAttributes & kAttributeReadOnly) != 0);
    struct stat st {};
    // What already has this name is left alone, even a dangling link, since links are not
    // followed. The entry does not count as processed.
    if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.result = kResultAlreadyExists;
      continue;
    }
    if (auto err = makePlaceholder(dir->fd, name, isDir, e, m->idsDir, r, st)) {
      const CfError* ce = AsCfError(err);
      e.result = ce ? ce->status : static_cast<int32_t>(0x80004005);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(m->mu);
      // Kept by device and inode for the kernel's first lookup to take. withRecord erases such an
      // entry before it changes the file's record.
      m->rememberFresh(st, std::move(r));
    }
    ++processed;
  }
  if (lastBatch) {
    std::lock_guard<std::mutex> l(m->mu);
    auto& rec = const_cast<std::optional<Record>&>(m->record(*dir));
    if (rec && rec->has(Record::kPartial)) {
      // Cleared under the same lock that releases the waiters, so a reader woken here finds the
      // listing complete.
      rec->set(Record::kPartial, false);
      (void)m->persist(*dir);
    }
    auto it = m->ops.find(request);
    if (it != m->ops.end()) {
      // Copied first: erasing the entry ends the iterator, but the waiter list is still needed.
      OpRef op = it->second;
      m->ops.erase(it);
      // Only if the folder still points at this request; a newer listing must keep its number.
      if (dir->listing == request) dir->listing = 0;
      for (uint64_t wid : op->waiters) {
        auto wit = m->waiters.find(wid);
        // A waiter can be gone from the table already; its number is then skipped.
        if (wit == m->waiters.end()) continue;
        done.emplace_back(wit->second, 0);
        m->waiters.erase(wit);
      }
    }
  }
  m->finish(done);
  return processed;
}

// Answers a parked delete or rename. failOp serves for consent as well as refusal, as the errno
// made from completionStatus is what the waiter receives.
Error Ack(OperationType type, ConnectionKey key, TransferKey transfer, RequestKey request, int32_t completionStatus) {
  constexpr const char* kCall = "CfExecute";
  if (type != OperationType::AckDelete && type != OperationType::AckRename)
    return PlatformError(kCall, static_cast<int32_t>(0x80070057), "not an acknowledgement");
  MountRef m = MountForKey(key);
  if (!m) return notConnected(kCall);
  CallbackType want = type == OperationType::AckDelete ? CallbackType::NotifyDelete : CallbackType::NotifyRename;
  std::vector<std::pair<WaiterRef, int>> done;
  {
    std::lock_guard<std::mutex> l(m->mu);
    auto it = m->ops.find(request);
    // The kind must match too, so acknowledging a rename cannot answer a parked delete.
    if (it == m->ops.end() || it->second->kind != want || transfer != request)
      return invalidRequest(kCall, Format("request %lld is not waiting for this acknowledgement",
                                          static_cast<long long>(request)));
    m->failOp(it->second, ErrnoForStatus(completionStatus), done);
  }
  m->finish(done);
  return {};
}

namespace {

// Runs fn on the record of file, under its mount's lock when it is mounted.
Error withRecord(const LocalFile& file, const char* call,
                 const std::function<Error(std::optional<Record>&, FileRef&)>& fn) {
  auto [ref, err] = fileRef(file, call);
  if (err) return err;
  std::string backing, storeDir;
  MountRef mounted = MountForPath(file.path(), backing, &storeDir);
  ref.ids = storeDir + "/ids";
  // The mount works with the record cached in the node, so fn must change that one. fn runs with
  // the lock held here and must not take it again.
  if (ref.mount && ref.node) {
    std::lock_guard<std::mutex> l(ref.mount->mu);
    auto& rec = const_cast<std::optional<Record>&>(ref.mount->record(*ref.node));
    return fn(rec, ref);
  }
  if (mounted) {
    // Under the lock a lookup can neither take a record about to change nor
    // make a node that would keep the old one.
    std::lock_guard<std::mutex> l(mounted->mu);
    mounted->fresh.erase({ref.st.st_dev, ref.st.st_ino});
    auto it = mounted->byInode.find({ref.st.st_dev, ref.st.st_ino});
    // The kernel may have looked the file up after fileRef ran. Setting ref.mount lets the caller
    // drop cached pages in this case too.
    if (it != mounted->byInode.end() && (ref.node = mounted->node(it->second))) {
      ref.mount = mounted;
      auto& rec = const_cast<std::optional<Record>&>(mounted->record(*ref.node));
      return fn(rec, ref);
    }
    // Without a node there is no cached copy. fn gets one read from disk, and only what it writes
    // back itself lasts.
    auto [rec, rerr] = store::ReadRecord(ref.xpath);
    if (rerr) return rerr;
    return fn(rec, ref);
  }
  auto [rec, rerr] = store::ReadRecord(ref.xpath);
  if (rerr) return rerr;
  return fn(rec, ref);
}

}  // namespace

Error UpdatePlaceholder(const LocalFile& file, const FsMetadata* metadata, std::string_view identity, uint32_t flags) {
  constexpr const char* kCall = "CfUpdatePlaceholder";
  // Filled in under the mount's lock but called after withRecord has released it, as the kernel
  // may need a file system thread that wants that lock.
  std::function<void()> invalidate;
  MountRef mount;
  Error err = withRecord(file, kCall, [&](std::optional<Record>& rec, FileRef& ref) -> Error {
    if (!rec || !rec->has(Record::kPlaceholder))
      return PlatformError(kCall, kResultNotPlaceholder, "the file is not a placeholder");
    if (identity.size() > kMaxIdentity)
      return PlatformError(kCall, static_cast<int32_t>(0x80070057),
                           Format("an identity holds at most %zu bytes, this one has %zu", kMaxIdentity, identity.size()));
    // Changes are gathered in a copy. The cached record takes it over only after it has been
    // stored, so a failed write does not leave flags in memory that are not on disk.
    Record r = *rec;
    if ((flags & kUpdateFlagDehydrate) && !ref.dir) {
      // Data cannot be dropped under an open file or a running fetch. A file without a node has
      // not been looked up by the kernel, so it has neither.
      if (ref.node && (ref.node->opens > 0 || !ref.node->inflight.empty()))
        return PlatformError(kCall, kResultInUse, "the file is open or being fetched");
      int fd = ::open(ref.xpath.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return store::SysError(kCall, errno);
      // Frees the blocks but keeps the size, so the file looks the same from outside. A zero
      // length is an error for fallocate, so empty files skip it.
      if (ref.st.st_size > 0 &&
          ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, ref.st.st_size) != 0) {
        int e = errno;
        ::close(fd);
        return store::SysError(kCall, e);
      }
      // Punching the hole moves the modification time; this puts the earlier one back.
      timespec ts[2] = {ref.st.st_atim, ref.st.st_mtim};
      ::futimens(fd, ts);
      ::close(fd);
      r.set(Record::kPartial, ref.st.st_size > 0);
      r.onDisk.clear();
    }
    if (metadata) {
      if (!ref.dir && metadata->fileSize != ref.st.st_size) {
        if (::truncate(ref.xpath.c_str(), metadata->fileSize) != 0) return store::SysError(kCall, errno);
        // Ranges past the smaller size no longer hold. From 10000 to 5000 bytes they are cut at
        // 5000; from 10000 to 20000 they are cut at 10000, so the new tail counts as missing.
        if (r.has(Record::kPartial)) r.onDisk.remove(std::min<int64_t>(metadata->fileSize, ref.st.st_size), INT64_MAX);
        if (!r.has(Record::kPartial) && metadata->fileSize > ref.st.st_size) {
          // The new tail is not on disk yet.
          r.set(Record::kPartial, true);
          // A whole file grown from 10000 to 20000 bytes becomes partial with 0 to 10000 on disk,
          // so only the tail is fetched.
          r.onDisk.add(0, ref.st.st_size);
        }
      }
      timespec ts[2];
      int64_t s, ns;
      UnixFromFileTime(metadata->basicInfo.lastAccessTime, s, ns);
      ts[0] = {static_cast<time_t>(s), static_cast<long>(ns)};
      UnixFromFileTime(metadata->basicInfo.lastWriteTime, s, ns);
      ts[1] = {static_cast<time_t>(s), static_cast<long>(ns)};
      // A zero write time leaves both times alone, as in makePlaceholder. It has to come after the
      // truncation above, which changes them.
      if (metadata->basicInfo.lastWriteTime != 0) ::utimensat(AT_FDCWD, ref.xpath.c_str(), ts, 0);
      r.set(Record::kReadOnly, (metadata->basicInfo.fileAttributes & kAttributeReadOnly) != 0);
    }
    if (flags & kUpdateFlagMarkInSync) r.set(Record::kInSync, true);
    // The folder counts as unlisted again, so its listing can be fetched anew.
    if ((flags & kUpdateFlagEnableOnDemandPopulation) && ref.dir) r.set(Record::kPartial, true);
    // An empty identity leaves the stored one in place and writes only the record.
    Error werr = identity.empty() ? store::WriteRecord(ref.xpath, r) : store::WriteIdentity(ref.xpath, ref.ids, r, identity);
    if (werr) return werr;
    rec = r;
    // What failed was the old version's or the old data's: the updated
    // placeholder is fetched afresh at once.
    if (ref.node) ref.node->failed.clear();
    if (ref.mount && ref.node && ((flags & kUpdateFlagDehydrate) || metadata)) {
      mount = ref.mount;
      uint64_t id = ref.node->id;
      const fusebind::Api* F = ref.mount->F;
      fuse_session* se = ref.mount->se;
      // Captures plain values because ref is gone by the time this runs. Offset 0 with length 0
      // covers all of the file's cached data.
      invalidate = [F, se, id] { F->notify_inval_inode(se, id, 0, 0); };
    }
    return {};
  });
  // From the provider's own threads the kernel's cached pages are dropped
  // before this returns, so no read after it sees the old data; on a file
  // system thread (inside a callback) that could wait on itself, so it is
  // queued instead.
  if (!err && invalidate) {
    if (OnFuseThread) {
      mount->queueInvalidation(invalidate);
    } else {
      invalidate();
    }
  }
  return err;
}

// Gives a file a record and an identity. One that has a record already keeps its id and other
// flags, so a file not yet fetched in full stays partial.
Error ConvertToPlaceholder(const LocalFile& file, std::string_view identity, uint32_t flags) {
  constexpr const char* kCall = "CfConvertToPlaceholder";
  return withRecord(file, kCall, [&](std::optional<Record>& rec, FileRef& ref) -> Error {
    if (identity.size() > kMaxIdentity)
      return PlatformError(kCall, static_cast<int32_t>(0x80070057),
                           Format("an identity holds at most %zu bytes, this one has %zu", kMaxIdentity, identity.size()));
    Record r;
    if (rec) {
      r = *rec;
    } else {
      store::NewId(r);
    }
    r.set(Record::kPlaceholder, true);
    // A file without a record was made locally, so all its data is on disk.
    if (!rec) r.set(Record::kPartial, false);
    if (flags & kConvertFlagMarkInSync) r.set(Record::kInSync, true);
    Error err = store::WriteIdentity(ref.xpath, ref.ids, r, identity);
    if (err) return err;
    rec = r;
    return {};
  });
}

// An ordinary file gives 0 without an error; kStateInvalid comes only together with one.
Result<uint32_t> PlaceholderState(const LocalFile& file) {
  uint32_t state = 0;
  Error err = withRecord(file, "CfGetPlaceholderStateFromFileInfo", [&](std::optional<Record>& rec, FileRef& ref) -> Error {
    if (!rec || !rec->has(Record::kPlaceholder)) return {};
    state = kStatePlaceholder | 0x4;
    if (rec->has(Record::kSyncRoot)) state |= kStateSyncRoot;
    if (rec->has(Record::kInSync)) state |= kStateInSync;
    if (rec->has(Record::kPartial)) state |= kStatePartial;
    // A file with no data on disk at all is partial but not partially on disk; this bit needs at
    // least one recorded range.
    if (!ref.dir && rec->has(Record::kPartial) && !rec->onDisk.empty()) state |= kStatePartiallyOnDisk;
    return {};
  });
  if (err) return Result<uint32_t>(kStateInvalid, err);
  return state;
}

Result<PlaceholderInfo> GetPlaceholderInfo(const LocalFile& file) {
  constexpr const char* kCall = "CfGetPlaceholderInfo";
  PlaceholderInfo info;
  Error err = withRecord(file, kCall, [&](std::optional<Record>& rec, FileRef& ref) -> Error {
    if (!rec || !rec->has(Record::kPlaceholder))
      return PlatformError(kCall, kResultNotPlaceholder, "the file is not a placeholder");
    info.inSync = rec->has(Record::kInSync);
    auto [id, ierr] = store::ReadIdentity(ref.xpath, ref.ids, *rec);
    if (ierr) return ierr;
    info.identity = std::move(id);
    return {};
  });
  if (err) return err;
  return info;
}

namespace {

// Opens the stored file directly and not through the mount, so using it does not start a fetch.
// The returned LocalFile pairs that descriptor with the mount path the caller gave.
Result<LocalFile> openStored(const std::string& path, int flags, const char* call) {
  std::string backing;
  MountForPath(path, backing);
  if (backing.empty()) return PlatformError(call, static_cast<int32_t>(0x80070186), "the file is not in a sync root");
  int fd = ::open(backing.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  // A folder cannot be opened for writing, so a read-only descriptor is returned for it even when
  // writing was asked for.
  if (fd < 0 && errno == EISDIR) fd = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return store::SysError(call, errno);
  return LocalFile(fd, path);
}

}  // namespace

Result<LocalFile> HandleFor(const std::string& path, bool write) {
  return openStored(path, write ? O_RDWR : O_RDONLY, "open");
}

// O_PATH gives a descriptor that identifies the file but cannot read or write its contents.
Result<LocalFile> OpenRaw(const std::string& path) { return openStored(path, O_PATH, "open"); }

// Fails when the node counts opens through the mount. A file without a node has none to count.
Result<LocalFile> ExclusiveHandleFor(const std::string& path) {
  auto [f, err] = openStored(path, O_RDWR, "open");
  if (err) return err;
  struct stat st {};
  ::fstat(f.fd(), &st);
  NodeRef n;
  MountRef m = MountForInode(st.st_dev, st.st_ino, n);
  if (m && n) {
    std::lock_guard<std::mutex> l(m->mu);
    if (n->opens > 0) return PlatformError("open", kResultInUse, Format("%s is open", path.c_str()));
  }
  // f is a structured binding, which a return statement does not move by itself.
  return std::move(f);
}

namespace {

// The kernel drops its cached entry for the stored path backing, whose mount
// path is path.
void forgetName(const MountRef& m, const std::string& backing) {
  if (!m || !m->se) return;
  // Splits "/s/root/a/b.txt" into the parent "/s/root/a" and the name "b.txt"; the kernel drops a
  // name by its parent's node number.
  auto slash = backing.rfind('/');
  std::string parent = backing.substr(0, slash), name = backing.substr(slash + 1);
  uint64_t id = 0;
  // The top folder has a fixed number in FUSE, so it needs no lookup by inode.
  if (parent == m->storeRoot) {
    id = FUSE_ROOT_ID;
  } else {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> l(m->mu);
    auto it = m->byInode.find({st.st_dev, st.st_ino});
    if (it == m->byInode.end()) return;  // the kernel never looked it up
    id = it->second;
  }
  const fusebind::Api* F = m->F;
  fuse_session* se = m->se;
  // The name is captured by value because the call may be queued and run after this function has
  // returned.
  auto fn = [F, se, id, name] { F->notify_inval_entry(se, id, name.c_str(), name.size()); };
  if (OnFuseThread) {
    m->queueInvalidation(fn);
  } else {
    fn();
  }
}

}  // namespace

// Deletes in the store itself, so the provider gets no delete request to acknowledge. A folder
// goes with everything in it, and a path that does not exist is no error.
Error RemoveRaw(const std::string& path) {
  constexpr const char* kCall = "DeleteFile";
  std::string backing;
  MountRef m = MountForPath(path, backing);
  if (backing.empty()) return PlatformError(kCall, static_cast<int32_t>(0x80070186), "the file is not in a sync root");
  std::error_code ec;
  std::filesystem::remove_all(backing, ec);  // does not follow links
  if (ec) return store::SysError(kCall, ec.value());
  forgetName(m, backing);
  return {};
}

// Moves a stored file out to target, an ordinary path that is not translated through the mount. A
// rename cannot cross file systems, so target must be on the same one as the store.
Error MoveRaw(const std::string& path, const std::string& target) {
  constexpr const char* kCall = "MoveFile";
  std::string backing;
  MountRef m = MountForPath(path, backing);
  if (backing.empty()) return PlatformError(kCall, static_cast<int32_t>(0x80070186), "the file is not in a sync root");
  auto slash = target.rfind('/');
  // A target such as "/x" or a bare "x" has no parent folder to create.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(target.substr(0, slash), 0700)) return err;
  }
  // RENAME_NOREPLACE makes an existing target an error, so it is not overwritten.
  if (::renameat2(AT_FDCWD, backing.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return store::SysError(kCall, errno);
  forgetName(m, backing);
  return {};
}

// Waits up to the given time and empties the queue. A timeout gives an empty list without an
// error.
Result<std::vector<Change>> ReadChanges(ConnectionKey key, std::chrono::milliseconds wait, bool& overflowed) {
  overflowed = false;
  MountRef m = MountForKey(key);
  if (!m) return notConnected("ReadDirectoryChanges");
  std::unique_lock<std::mutex> l(m->mu);
  // A disconnect ends the wait too, so a provider shutting down is not held for the whole time.
  m->changesCv.wait_for(l, wait, [&] { return !m->changes.empty() || m->overflowed || !m->connected; });
  std::vector<Change> out(m->changes.begin(), m->changes.end());
  m->changes.clear();
  // Reported once and then reset, together with the changes taken under the same lock.
  overflowed = m->overflowed;
  m->overflowed = false;
  return out;
}

}  // namespace quelt::drive::cfapi
