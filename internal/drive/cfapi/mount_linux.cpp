// Mounting, unmounting and the shared state of a mount: the node table, the
// parked requests, the watchdog that enforces time limits, and the queue
// thread that sends the kernel its invalidations.
#include "internal/drive/cfapi/mount_linux.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/process.h"
#include "internal/drive/cfapi/store_linux.h"

namespace quelt::drive::cfapi::linuxfs {

// A negative descriptor means none is held. Nodes are shared through NodeRef, so the descriptors
// close when the last holder lets go, not when the node leaves the table.
Node::~Node() {
  if (readFd >= 0) ::close(readFd);
  if (fd >= 0) ::close(fd);
}

namespace {

// Guards the two maps below. It is not held while a mount's own mu is taken: the lookups that need
// both copy the mounts out first.
std::mutex gMu;
std::map<std::string, MountRef> gMounts;              // by root
// Entries stay after an unmount, so a path under a known root can still be mapped to its store.
std::map<std::string, std::string> gStores;           // root -> store
std::once_flag gAtExit;

// The roots are copied because Unmount takes gMu itself and would deadlock if called with it held.
void unmountAllAtExit() {
  std::vector<std::string> roots;
  {
    std::lock_guard<std::mutex> l(gMu);
    for (auto& [root, m] : gMounts) roots.push_back(root);
  }
  for (auto& r : roots) (void)Unmount(r);
}

// Detaches whatever is mounted on root (a stale mount from a crashed run, or
// ours at exit): lazily, so files still open there do not keep it.
void detach(const std::string& root) {
  // Unmounting directly needs privilege; other users go through the fusermount3 helper. The "--"
  // keeps a root that begins with a dash from being read as an option.
  if (::geteuid() == 0) {
    ::umount2(root.c_str(), MNT_DETACH);
  } else {
    (void)RunProcess({"fusermount3", "-u", "-z", "--", root});
  }
}

// The device of the quelt mount at root, from /proc/self/mountinfo (never
// by stat: that would wait on the mount itself); 0 when there is none.
dev_t listedMount(const std::string& root) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  dev_t found = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devs, rootField, point;
    ls >> id >> parent >> devs >> rootField >> point;
    // The type fuse.quelt comes from the subtype given in the mount options, so other file systems
    // at this path are ignored. With stacked mounts the last matching line wins.
    if (point == root && line.find(" - fuse.quelt ") != std::string::npos) {
      unsigned maj = 0, min = 0;
      if (std::sscanf(devs.c_str(), "%u:%u", &maj, &min) == 2) found = makedev(maj, min);
    }
  }
  return found;
}

// Nodes hold open descriptors, so a large tree can exceed the usual soft limit. Raising it to the
// hard limit needs no privilege, and a failure is ignored.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The command name in this line is in parentheses and may itself contain spaces or ')', so the
// state is found from the last one: in "42 (a) b) Z 1" it is the Z. A zombie counts as dead, since
// it will never take its reply.
bool processAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Each pass gathers work under the lock: expired operations, waiters whose process has died, and
// fetches left without a reader. It then releases the lock to resume waiters and call the
// provider.
void watchdogLoop(Mount* m) {
  std::unique_lock<std::mutex> l(m->mu);
  while (!m->stopping) {
    auto now = SteadyClock::now();
    // Wakes at least every 250 ms even with no deadline near, because the death of a reader sends
    // no signal here.
    auto next = now + std::chrono::milliseconds(250);
    std::vector<std::pair<WaiterRef, int>> done;
    std::vector<std::pair<CallbackInfo, CallbackParameters>> cancels;
    Callback cancel = m->callbackFor(CallbackType::CancelFetchData);
    // Past their time limit: the waiters fail, fetches are cancelled.
    std::vector<OpRef> expired;
    // Collected first and failed afterwards, because failOp erases from ops and would invalidate
    // this loop's iterator.
    for (auto& [key, op] : m->ops) {
      if (op->deadline <= now) {
        expired.push_back(op);
      } else {
        next = std::min(next, op->deadline);
      }
    }
    for (auto& op : expired) {
      if (op->kind == CallbackType::FetchData && cancel) cancels.push_back(m->cancelFor(*op));
      m->failOp(op, ETIMEDOUT, done);
    }
    // A background read (readahead) is not interrupted when its reader is
    // killed: drop waiters whose process is gone, and stop fetches that
    // nobody waits for any more.
    for (auto it = m->waiters.begin(); it != m->waiters.end();) {
      if (it->second->pid > 0 && !processAlive(it->second->pid)) {
        for (RequestKey key : it->second->ops) {
          auto oit = m->ops.find(key);
          // Only a mark: the fetch may still serve another waiter, which is checked below.
          if (oit != m->ops.end()) oit->second->abandoned = true;
        }
        done.emplace_back(it->second, EINTR);
        it = m->waiters.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<OpRef> orphaned;
    for (auto& [key, op] : m->ops) {
      if (op->kind != CallbackType::FetchData) continue;
      if (!op->abandoned && !(op->reader > 0 && !processAlive(op->reader))) continue;
      // The list in the operation can hold ids of waiters that have already gone, so only those
      // still in the mount's table count as live.
      bool live = std::any_of(op->waiters.begin(), op->waiters.end(),
                              [&](uint64_t wid) { return m->waiters.count(wid) != 0; });
      if (!live) orphaned.push_back(op);
    }
    for (auto& op : orphaned) {
      if (cancel) cancels.push_back(m->cancelFor(*op));
      m->failOp(op, EINTR, done);
    }
    if (!done.empty() || !cancels.empty()) {
      // The continuations and the provider must run without the lock, since invoke takes mu
      // itself. The state may change meanwhile, so the loop starts over instead of sleeping on a
      // stale deadline.
      l.unlock();
      m->finish(done);
      for (auto& [info, p] : cancels) m->invoke(cancel, info, p);
      l.lock();
      continue;
    }
    m->watchCv.wait_until(l, next);
  }
}

void invalidatorLoop(Mount* m) {
  std::unique_lock<std::mutex> l(m->mu);
  while (true) {
    m->invalCv.wait(l, [&] { return m->stopping || !m->invalidations.empty(); });
    // Reached with an empty queue only when stopping, so invalidations already queued are still
    // sent before the thread ends.
    if (m->invalidations.empty()) return;
    auto fn = std::move(m->invalidations.front());
    m->invalidations.pop_front();
    // Runs unlocked so a slow notification does not hold up threads that need mu.
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace

NodeRef Mount::node(uint64_t id) {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second;
}

// Reads the stored record on first use and caches the result. A read error is cached as "no
// record" and is not retried while loaded stays true.
const std::optional<Record>& Mount::record(Node& n) {
  if (!n.loaded) {
    auto [rec, err] = store::ReadRecord(backingPath(n));
    n.rec = err ? std::nullopt : rec;
    n.loaded = true;
  }
  return n.rec;
}

// An empty rec deletes the stored record, so load it through record() before changing and
// persisting a node; an unloaded node would otherwise lose its record.
Error Mount::persist(Node& n) {
  if (!n.rec) return store::RemoveRecord(backingPath(n));
  return store::WriteRecord(backingPath(n), *n.rec);
}

// Asks the kernel for the node's present path, so renames are followed, then swaps the store
// prefix for the mount root: with storeRoot /s/root and root /m, /s/root/a/b becomes /m/a/b. The
// kernel marks unlinked files with a suffix, which is cut off. When no path can be found the
// result is the root itself.
std::string Mount::mountPath(const Node& n) const {
  if (n.id == FUSE_ROOT_ID) return root;
  char buf[4096];
  ssize_t len = ::readlink(backingPath(n).c_str(), buf, sizeof buf - 1);
  if (len < 0) return root;
  std::string p(buf, static_cast<size_t>(len));
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  if (p.rfind(storeRoot, 0) == 0) return root + p.substr(storeRoot.size());
  return root;
}

// The operation's key serves as both transfer and request key. The half-open range becomes offset
// and length: 4096 to 12288 gives offset 4096, length 8192.
std::pair<CallbackInfo, CallbackParameters> Mount::cancelFor(const Op& op) const {
  CallbackInfo info;
  info.connectionKey = key;
  info.callbackContext = context;
  info.normalizedPath = op.path;
  info.transferKey = op.key;
  info.requestKey = op.key;
  info.fileId = static_cast<int64_t>(op.node->ino);
  CallbackParameters p;
  p.requiredFileOffset = op.start;
  p.requiredLength = op.end - op.start;
  return {std::move(info), std::move(p)};
}

// Returns a copy, so the callback stays usable after the lock is released and disconnect clears
// the table. Empty when disconnected or not registered.
Callback Mount::callbackFor(CallbackType t) const {
  if (!connected) return nullptr;
  for (const auto& r : table) {
    if (r.type == t) return r.callback;
  }
  return nullptr;
}

namespace {
// How many invoke calls are active on this thread; disconnect reads it to tell whether it is
// running inside a callback.
thread_local int tCallbackDepth = 0;
}

// Call without mu held: it is taken here and released during the callback, so the provider may
// call back into the mount.
void Mount::invoke(const Callback& cb, const CallbackInfo& info, const CallbackParameters& p) {
  {
    std::lock_guard<std::mutex> l(mu);
    // A provider that has disconnected (or been replaced) hears nothing more.
    if (!connected || key != info.connectionKey) return;
    // Counted under the same lock as the check above, so disconnect either prevents this callback
    // or sees it and waits.
    activeCallbacks++;
  }
  tCallbackDepth++;
  cb(info, p);
  tCallbackDepth--;
  std::lock_guard<std::mutex> l(mu);
  if (--activeCallbacks == 0) callbacksCv.notify_all();
}

// Stops new callbacks, fails pending operations with EHOSTDOWN and waits for running callbacks.
// Called from inside a callback it skips that wait, so others may still be running when it
// returns.
void Mount::disconnect() {
  std::vector<std::pair<WaiterRef, int>> done;
  std::unique_lock<std::mutex> l(mu);
  connected = false;
  table.clear();
  std::vector<OpRef> all;
  for (auto& [k, op] : ops) all.push_back(op);
  for (auto& op : all) failOp(op, EHOSTDOWN, done);
  changesCv.notify_all();
  // Callbacks already running finish before the provider may go away; one
  // disconnecting from inside a callback cannot wait for itself.
  if (tCallbackDepth == 0) callbacksCv.wait(l, [&] { return activeCallbacks == 0; });
  l.unlock();
  finish(done);
}

// Does not lock, so the caller must hold mu. At the limit the new change is dropped and overflowed
// records that the list is incomplete.
void Mount::queueChange(ChangeAction a, std::string path) {
  if (!connected) return;
  if (changes.size() >= opt.changeQueueLimit) {
    overflowed = true;
  } else {
    changes.push_back({a, std::move(path)});
  }
  changesCv.notify_all();
}

// Unlike queueChange this takes mu itself, so it must not be called with mu held. Once stopping is
// set the work is dropped.
void Mount::queueInvalidation(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu);
  if (stopping) return;
  invalidations.push_back(std::move(fn));
  invalCv.notify_one();
}

// Continuations run here, so callers release mu first. Clearing the list prevents a second run
// from resuming a waiter twice.
void Mount::finish(std::vector<std::pair<WaiterRef, int>>& done) {
  for (auto& [w, err] : done) {
    if (w->cont) w->cont(err);
  }
  done.clear();
}

// Takes the reference by value so the operation outlives its removal from ops. Waiters are only
// moved to done; the caller must pass that to finish after unlocking.
void Mount::failOp(OpRef op, int err, std::vector<std::pair<WaiterRef, int>>& done) {
  ops.erase(op->key);
  if (op->kind == CallbackType::FetchData) {
    op->node->inflight.remove(op->start, op->end);
    // Other errors are remembered for the range until failedRangeMemory runs out. A killed reader
    // or a lost provider says nothing about the data, so those two leave no mark.
    if (err != EINTR && err != EHOSTDOWN) {
      op->node->failed.push_back({op->start, op->end, SteadyClock::now() + opt.failedRangeMemory, err});
    }
  }
  if (op->kind == CallbackType::FetchPlaceholders && op->node->listing == op->key) op->node->listing = 0;
  // A waiter can depend on several operations. The first failure removes it, and later ones find
  // no entry and skip it, so it is resumed once.
  for (uint64_t wid : op->waiters) {
    auto it = waiters.find(wid);
    if (it == waiters.end()) continue;
    done.emplace_back(it->second, err);
    waiters.erase(it);
  }
}

void Mount::rememberFresh(const struct stat& st, Record r) {
  // A folder of placeholders nobody looks into must not grow this for ever.
  constexpr size_t kFreshLimit = 1 << 17;
  if (fresh.size() >= kFreshLimit) fresh.clear();
  fresh[{st.st_dev, st.st_ino}] = Fresh{st.st_ctim, st.st_size, std::move(r)};
}

// An inode number can be reused, so the record is taken only if change time and size still match.
// The entry is erased either way, and on a mismatch record() reads the store instead.
void Mount::takeFresh(Node& n, const struct stat& st) {
  auto it = fresh.find({st.st_dev, st.st_ino});
  if (it == fresh.end()) return;
  const Fresh& f = it->second;
  if (f.ctime.tv_sec == st.st_ctim.tv_sec && f.ctime.tv_nsec == st.st_ctim.tv_nsec && f.size == st.st_size) {
    n.rec = std::move(it->second.rec);
    n.loaded = true;
  }
  fresh.erase(it);
}

bool Mount::isPartialFile(Node& n) {
  const auto& r = record(n);
  return !n.dir && r && r->has(Record::kPlaceholder) && r->has(Record::kPartial);
}

// Moves out the waiters whose whole range has arrived. With bytes 0 to 8192 on disk, one waiting
// for 4096 to 12288 stays. The end > start test leaves out waiters that have no byte range.
void Mount::collectReady(Node& n, std::vector<std::pair<WaiterRef, int>>& done) {
  const auto& r = record(n);
  bool whole = !r || !r->has(Record::kPartial);
  for (auto it = waiters.begin(); it != waiters.end();) {
    auto& w = it->second;
    if (w->node.get() == &n && w->end > w->start && (whole || r->onDisk.covers(w->start, w->end))) {
      done.emplace_back(w, 0);
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
}

void RememberRoot(const std::string& root, const std::string& store) {
  std::lock_guard<std::mutex> l(gMu);
  gStores[root] = store;
}

std::string StoreForRoot(const std::string& root) {
  std::lock_guard<std::mutex> l(gMu);
  auto it = gStores.find(root);
  return it == gStores.end() ? std::string() : it->second;
}

MountRef MountForRoot(const std::string& root) {
  std::lock_guard<std::mutex> l(gMu);
  auto it = gMounts.find(root);
  return it == gMounts.end() ? nullptr : it->second;
}

// The copied references keep the mounts alive while each is locked in turn, without holding gMu.
MountRef MountForKey(ConnectionKey key) {
  std::vector<MountRef> all;
  {
    std::lock_guard<std::mutex> l(gMu);
    for (auto& [r, m] : gMounts) all.push_back(m);
  }
  for (auto& m : all) {
    std::lock_guard<std::mutex> l(m->mu);
    if (m->connected && m->key == key) return m;
  }
  return nullptr;
}

MountRef MountForInode(dev_t dev, ino_t ino, NodeRef& node) {
  std::vector<MountRef> all;
  {
    std::lock_guard<std::mutex> l(gMu);
    for (auto& [r, m] : gMounts) all.push_back(m);
  }
  for (auto& m : all) {
    std::lock_guard<std::mutex> l(m->mu);
    auto it = m->byInode.find({dev, ino});
    if (it != m->byInode.end()) {
      node = m->node(it->second);
      return m;
    }
  }
  return nullptr;
}

// With root /m and store /s, /m/x gives the backing path /s/root/x; the added slash keeps /mx from
// matching. A null result has two meanings: a filled backing means the root is known but not
// mounted, an empty one that the path is under no known root.
MountRef MountForPath(const std::string& path, std::string& backing, std::string* storeOut) {
  std::lock_guard<std::mutex> l(gMu);
  for (auto& [root, store] : gStores) {
    if (path == root || path.rfind(root + "/", 0) == 0) {
      backing = store + "/root" + path.substr(root.size());
      if (storeOut) *storeOut = store;
      auto it = gMounts.find(root);
      return it == gMounts.end() ? nullptr : it->second;
    }
  }
  backing.clear();
  return nullptr;
}

Result<MountRef> EnsureMounted(const std::string& root, const std::string& storeDir) {
  if (auto m = MountForRoot(root)) return m;
  Error bindErr;
  const fusebind::Api* F = fusebind::Bind(bindErr);
  if (!F) return bindErr;

  // A mount left by a crashed run answers ENOTCONN: clear it first. A live
  // one that is not ours belongs to another client of this user.
  // statfs always asks the file system, where stat may answer from cache.
  struct statfs sfs {};
  if (listedMount(root) != 0 && ::statfs(root.c_str(), &sfs) != 0 && errno == ENOTCONN) detach(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno != ENOTCONN) return store::SysError("stat", errno);
    detach(root);
    if (::stat(root.c_str(), &st) != 0) return store::SysError("stat", errno);
  }
  // A dead mount has been cleared by now, so one still listed is in use by another process.
  if (listedMount(root) != 0) {
    return PlatformError("mount", static_cast<int32_t>(0x800700AA),
                         Format("%s is already mounted by another process", root.c_str()));
  }

  auto m = std::make_shared<Mount>();
  m->root = root;
  m->store = storeDir;
  m->storeRoot = storeDir + "/root";
  m->idsDir = storeDir + "/ids";
  m->opt = CurrentOptions();
  m->F = F;

  int rootFd = ::open(m->storeRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return store::SysError("open", errno);
  struct stat rst {};
  ::fstat(rootFd, &rst);
  auto rootNode = std::make_shared<Node>();
  rootNode->id = FUSE_ROOT_ID;
  rootNode->fd = rootFd;
  rootNode->dev = rst.st_dev;
  rootNode->ino = rst.st_ino;
  rootNode->dir = true;
  // The kernel uses the root without looking it up first, so its count starts at one.
  rootNode->nlookup = 1;
  m->nodes[FUSE_ROOT_ID] = rootNode;
  m->byInode[{rst.st_dev, rst.st_ino}] = FUSE_ROOT_ID;

  raiseFileLimit();
  // The folder is 0555 while unmounted; an unprivileged mount needs it writable.
  ::chmod(root.c_str(), 0755);

  std::string opts = "fsname=quelt,subtype=quelt,default_permissions";
  const char* argv[] = {"quelt", "-o", opts.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  // The session gets a raw pointer and holds no reference, so the Mount must outlive it.
  m->se = F->session_new(&args, &Operations(), sizeof(fuse_lowlevel_ops), m.get());
  F->opt_free_args(&args);  // libfuse may have copied the arguments
  if (!m->se) {
    ::chmod(root.c_str(), 0555);
    return PlatformError("fuse_session_new", static_cast<int32_t>(0x80004005), "libfuse refused the mount options");
  }
  if (F->session_mount(m->se, root.c_str()) != 0) {
    F->session_destroy(m->se);
    ::chmod(root.c_str(), 0555);
    return PlatformError("fuse_session_mount", static_cast<int32_t>(0x80004005),
                         Format("cannot mount the file system at %s", root.c_str()));
  }
  // Can only be read once mounted. Unmount uses its minor number to find the kernel's connection,
  // and 0 rules that step out.
  m->mountDev = listedMount(root);

  // The threads start only after the last early return, because destroying a Mount with a joinable
  // thread would end the process.
  m->watchdog = std::thread(watchdogLoop, m.get());
  m->invalidator = std::thread(invalidatorLoop, m.get());
  Mount* raw = m.get();
  m->loop = std::thread([raw] {
    fuse_loop_config* cfg = raw->F->loop_cfg_create();
    raw->F->loop_cfg_set_max_threads(cfg, 64);
    raw->F->loop_cfg_set_idle_threads(cfg, 8);
    raw->F->session_loop_mt(raw->se, cfg);
    raw->F->loop_cfg_destroy(cfg);
    std::lock_guard<std::mutex> l(raw->loopMu);
    // A thread cannot be joined with a time limit, so this flag lets Unmount wait a bounded time
    // for the loop.
    raw->loopEnded = true;
    raw->loopCv.notify_all();
  });
  {
    std::lock_guard<std::mutex> l(gMu);
    gMounts[root] = m;
    gStores[root] = storeDir;
  }
  std::call_once(gAtExit, [] { std::atexit(unmountAllAtExit); });
  return m;
}

void ForgetMount(const MountRef& m) {
  std::lock_guard<std::mutex> l(gMu);
  auto it = gMounts.find(m->root);
  // The comparison keeps a newer mount at the same root from being removed in place of this one.
  if (it != gMounts.end() && it->second == m) gMounts.erase(it);
}

}  // namespace quelt::drive::cfapi::linuxfs

namespace quelt::drive::cfapi {

using namespace linuxfs;

// The order matters: the provider is cut off and parked requests fail first, then the mount is
// detached, the loop is awaited, the helper threads are stopped, and the session is freed last. A
// root not mounted by this process counts as success.
Error Unmount(const std::string& root) {
  MountRef m = MountForRoot(root);
  if (!m) {
    // Not ours: clear a stale mount and show the folder read-only.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 && errno == ENOTCONN) detach(root);
    return {};
  }
  m->disconnect();
  detach(root);
  bool ended;
  {
    std::unique_lock<std::mutex> l(m->loopMu);
    ended = m->loopCv.wait_for(l, std::chrono::seconds(2), [&] { return m->loopEnded; });
  }
  if (!ended && m->mountDev != 0) {
    // Files still open elsewhere keep a lazily detached mount alive: end the
    // connection itself so the loop returns.
    std::string abortPath = Format("/sys/fs/fuse/connections/%u/abort", minor(m->mountDev));
    int fd = ::open(abortPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    std::unique_lock<std::mutex> l(m->loopMu);
    ended = m->loopCv.wait_for(l, std::chrono::seconds(5), [&] { return m->loopEnded; });
  }
  {
    // Set under mu so that neither thread can miss the wake-up between its check and its wait.
    std::lock_guard<std::mutex> l(m->mu);
    m->stopping = true;
    m->watchCv.notify_all();
    m->invalCv.notify_all();
  }
  if (m->watchdog.joinable()) m->watchdog.join();
  if (m->invalidator.joinable()) m->invalidator.join();
  ForgetMount(m);
  // The session may be destroyed only after the loop has left it, so this branch depends on the
  // flag and not on the detach having succeeded.
  if (ended) {
    m->loop.join();
    // The connection is gone by now, so this only frees the session's record
    // of its mount point.
    m->F->session_unmount(m->se);
    m->F->session_destroy(m->se);
    m->se = nullptr;
  } else {
    // The loop is stuck on a connection nobody can end: leave it to the
    // process's exit rather than destroy a session still in use.
    m->loop.detach();
    new MountRef(m);  // keeps the session alive for the detached loop
  }
  ::chmod(root.c_str(), 0555);
  // By now the mount has been forgotten and its helper threads joined, so calling again does not
  // retry the wait.
  if (!ended) return PlatformError("unmount", kResultInUse, Format("the file system at %s is still busy", root.c_str()));
  return {};
}

}  // namespace quelt::drive::cfapi
