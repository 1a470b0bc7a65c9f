// The sync root as a FUSE 3 low-level file system inside this process. Each
// node holds an O_PATH descriptor on its stored file, so renames and deletes
// never confuse one file with another. A request that needs the provider is
// parked with its continuation; no worker thread waits for it. The provider's
// answer (TransferData, TransferPlaceholders, an acknowledgement), an
// interrupt, or the watchdog at the deadline ends it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/drive/cfapi/mount_linux.h"
#include "internal/drive/cfapi/store_linux.h"

namespace quelt::drive::cfapi::linuxfs {

// Becomes true on a thread the first time it passes through mountOf, and nothing here sets it
// back. It is thread-local, so a thread that has handled no request still reads false.
thread_local bool OnFuseThread = false;

namespace {

constexpr double kTimeout = 1.0;  // entry and attribute cache, seconds
// Shared by all mounts, so a waiter id is not handed out twice. The id, not a pointer, is what
// libfuse holds for an interrupt; one that arrives after the request was answered then finds no
// waiter instead of a freed object.
std::atomic<uint64_t> gWaiterIds{1};

Mount* mountOf(fuse_req_t req);

// The Api is the same for every mount; handlers reach it through their mount.
#define API (mountOf(req)->F)

// State of one open folder between listing requests. offset is the position after the last entry
// sent, and entry is one already read from dp that did not fit into the previous buffer. readDir
// sends it first next time, and a seek must drop it.
struct DirHandle {
  DIR* dp = nullptr;
  off_t offset = 0;
  dirent* entry = nullptr;
  std::atomic<bool> published{false};
  // The kernel sends one listing request of a handle at a time, but from
  // any thread; the lock makes that order explicit.
  std::mutex mu;
};

// A handle goes to the kernel with the open's answer and comes back with
// later requests, often on another thread: the release/acquire pair makes
// that hand-off visible to the memory model (and to ThreadSanitizer).
template <class T>
uint64_t publish(T* h) {
  h->published.store(true, std::memory_order_release);
  return reinterpret_cast<uint64_t>(h);
}
template <class T>
T* handed(uint64_t fh) {
  T* h = reinterpret_cast<T*>(fh);
  (void)h->published.load(std::memory_order_acquire);
  return h;
}

Mount* mountOf(fuse_req_t req) {
  OnFuseThread = true;
  // fuse_req_userdata is bound like every other call; the first mount's Api
  // is as good as any, so keep it in a static once known.
  static std::atomic<const fusebind::Api*> api{nullptr};
  const fusebind::Api* a = api.load();
  if (!a) {
    Error err;
    a = fusebind::Bind(err);
    api.store(a);
  }
  return static_cast<Mount*>(a->req_userdata(req));
}

void replyErr(fuse_req_t req, int err) { API->reply_err(req, err); }

bool isWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// A request from one of this process's own threads: answering it would need
// this process, so it must not wait.
bool ownThread(fuse_req_t req) {
  // The context carries the id of the calling thread, and /proc/self/task lists just this
  // process's threads, so the entry exists only for one of our own. An id of 0 or less names no
  // thread that could be looked up and counts as foreign.
  const fuse_ctx* ctx = API->req_ctx(req);
  if (!ctx || ctx->pid <= 0) return false;
  return ::access(Format("/proc/self/task/%d", static_cast<int>(ctx->pid)).c_str(), F_OK) == 0;
}

uint32_t requestPid(fuse_req_t req) {
  const fuse_ctx* ctx = API->req_ctx(req);
  return ctx ? static_cast<uint32_t>(ctx->pid) : 0;
}

// Under mu: mode bits as applications should see them.
void adjust(Mount* m, Node& n, struct stat& st) {
  // The root is shown as a read-only folder whatever the stored folder's mode is, which matches
  // the handlers that refuse with EACCES to create, remove or rename entries directly below it.
  // Elsewhere a read-only record only clears the write bits, so 0644 is shown as 0444.
  if (n.id == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0555;
    return;
  }
  const auto& r = m->record(n);
  if (r && r->has(Record::kReadOnly)) st.st_mode &= ~static_cast<mode_t>(0222);
}

int statNode(Mount* m, const NodeRef& n, struct stat& st) {
  // The empty path makes the call act on the node's own descriptor, so the answer stays right
  // after a rename. The system call runs before mu is taken; only adjust, which reads the record,
  // needs the lock.
  if (::fstatat(n->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  std::lock_guard<std::mutex> l(m->mu);
  adjust(m, *n, st);
  return 0;
}

// Looks name up below parent and counts a kernel reference to it.
int lookupChild(Mount* m, const NodeRef& parent, const char* name, fuse_entry_param& e) {
  int fd = ::openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::lock_guard<std::mutex> l(m->mu);
  NodeRef n;
  // Nodes are found by device and inode, so two names of one file share a node. The node's open
  // descriptor keeps the inode alive, so its number cannot be given to another file while the node
  // exists. The new descriptor is then surplus and is closed.
  auto it = m->byInode.find({st.st_dev, st.st_ino});
  if (it != m->byInode.end() && (n = m->node(it->second))) {
    ::close(fd);
  } else {
    n = std::make_shared<Node>();
    n->id = m->nextNode++;
    n->fd = fd;
    n->dev = st.st_dev;
    n->ino = st.st_ino;
    n->dir = S_ISDIR(st.st_mode);
    m->takeFresh(*n, st);
    m->nodes[n->id] = n;
    m->byInode[{st.st_dev, st.st_ino}] = n->id;
  }
  n->nlookup++;
  adjust(m, *n, st);
  std::memset(&e, 0, sizeof e);
  // The kernel gets the node's own number and not the inode number. Numbers come from a counter,
  // so a new file that reuses an old inode number is still a different node to the kernel.
  e.ino = n->id;
  e.attr = st;
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  return 0;
}

void forgetOne(Mount* m, uint64_t id, uint64_t count) {
  std::lock_guard<std::mutex> l(m->mu);
  auto n = m->node(id);
  if (!n || id == FUSE_ROOT_ID) return;
  // A count larger than nlookup ends at 0 instead of wrapping around. With nlookup 3, a forget of
  // 2 leaves 1, and one more takes the node out of both maps. Requests that still hold a NodeRef
  // keep the object itself alive.
  n->nlookup = n->nlookup > count ? n->nlookup - count : 0;
  if (n->nlookup == 0) {
    m->nodes.erase(id);
    auto it = m->byInode.find({n->dev, n->ino});
    // The inode entry is erased only while it still names this node, because lookupChild may have
    // pointed it at a newer one.
    if (it != m->byInode.end() && it->second == id) m->byInode.erase(it);
  }
}

// Under mu: the provider is there to answer, and the caller may wait for it.
int providerReady(Mount* m, fuse_req_t req, CallbackType type, Callback& cb) {
  // The callback is copied out so the caller can invoke it after releasing mu. A missing callback
  // is reported as EHOSTDOWN, and a request from this process's own threads as EDEADLK instead of
  // being parked.
  cb = m->callbackFor(type);
  if (!cb) return EHOSTDOWN;
  if (ownThread(req)) return EDEADLK;
  return 0;
}

// Called under mu, because it reads the record. Without an op, as for a close notification, both
// keys are 0. If the identity cannot be read it is left empty, and if the stat fails the size
// stays 0; neither stops the callback.
CallbackInfo infoFor(Mount* m, fuse_req_t req, Node& n, const OpRef& op, const std::string& path) {
  CallbackInfo info;
  info.connectionKey = m->key;
  info.callbackContext = m->context;
  info.normalizedPath = path;
  info.fileId = static_cast<int64_t>(n.ino);
  struct stat st {};
  if (::fstatat(n.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) info.fileSize = st.st_size;
  const auto& r = m->record(n);
  if (r) {
    auto [id, err] = store::ReadIdentity(m->backingPath(n), m->idsDir, *r);
    if (!err) info.fileIdentity = std::move(id);
  }
  info.transferKey = op ? op->key : 0;
  info.requestKey = op ? op->key : 0;
  info.processId = requestPid(req);
  return info;
}

OpRef newOp(Mount* m, CallbackType kind, const NodeRef& n, std::chrono::milliseconds limit) {
  auto op = std::make_shared<Op>();
  op->kind = kind;
  // One number serves as transferKey and requestKey in infoFor and as the index into ops, so an
  // answer can be matched to its op by either key.
  op->key = m->nextRequest++;
  op->node = n;
  op->deadline = SteadyClock::now() + limit;
  m->ops[op->key] = op;
  // The watchdog may be sleeping toward a later deadline, or have had nothing to wait for. Waking
  // it lets it take this op's deadline into account.
  m->watchCv.notify_all();
  return op;
}

void onInterrupt(fuse_req_t req, void* data) {
  Mount* m = mountOf(req);
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  std::vector<std::pair<CallbackInfo, CallbackParameters>> cancels;
  Callback cancel;
  WaiterRef w;
  {
    std::lock_guard<std::mutex> l(m->mu);
    auto it = m->waiters.find(id);
    // Taking the waiter out of the map under mu decides who answers the request. If it is no
    // longer there, another path has answered or will answer, and a second reply to the same
    // request must not be sent.
    if (it == m->waiters.end()) return;
    w = it->second;
    m->waiters.erase(it);
    cancel = m->callbackFor(CallbackType::CancelFetchData);
    for (RequestKey key : w->ops) {
      auto oit = m->ops.find(key);
      if (oit == m->ops.end()) continue;
      OpRef op = oit->second;
      op->waiters.erase(std::remove(op->waiters.begin(), op->waiters.end(), id), op->waiters.end());
      // A fetch can serve several readers, so it ends only when none of its remaining waiters is
      // still registered. A folder listing is left running even with no waiter, and its result can
      // serve the next visitor.
      bool live = std::any_of(op->waiters.begin(), op->waiters.end(),
                              [&](uint64_t wid) { return m->waiters.count(wid) != 0; });
      if (live || op->kind == CallbackType::FetchPlaceholders) continue;
      // Nobody waits for it any more: the provider may stop.
      if (op->kind == CallbackType::FetchData && cancel) cancels.push_back(m->cancelFor(*op));
      std::vector<std::pair<WaiterRef, int>> none;
      m->failOp(op, EINTR, none);
    }
  }
  // The request is answered here with EINTR and the waiter's continuation is not run. The replies
  // and the cancel callbacks come after mu is released, so provider code does not run under the
  // lock.
  replyErr(req, EINTR);
  for (auto& [info, p] : cancels) m->invoke(cancel, info, p);
}

WaiterRef newWaiter(uint64_t id, fuse_req_t req, const NodeRef& n, std::function<void(int)> cont) {
  auto w = std::make_shared<Waiter>();
  w->id = id;
  w->req = req;
  w->pid = static_cast<pid_t>(requestPid(req));
  w->node = n;
  w->cont = std::move(cont);
  return w;
}

// Asks libfuse to call onInterrupt for req. Kept out of line: libfuse ends
// it with a tail call that ThreadSanitizer would otherwise blame on the caller.
__attribute__((noinline)) void interruptHook(Mount* m, fuse_req_t req, uint64_t wid) {
  m->F->req_interrupt_func(req, onInterrupt, reinterpret_cast<void*>(static_cast<uintptr_t>(wid)));
}

// Parks req until [start, end) of node is on disk, asking the provider for
// what is neither there nor already asked for. cont runs exactly once.
using Calls = std::vector<std::pair<CallbackInfo, CallbackParameters>>;

// Under mu: asks the provider for [start, end) of n, which is neither on
// disk nor asked for already; the callback goes into calls.
OpRef startFetch(Mount* m, fuse_req_t req, const NodeRef& n, int64_t start, int64_t end, int64_t size, Calls& calls) {
  OpRef op = newOp(m, CallbackType::FetchData, n, m->opt.fetchTimeout);
  op->start = start;
  op->end = end;
  // remaining belongs to this op, while inflight on the node is the union over its fetches. Both
  // get the range under the same lock, so a later request sees it as asked for and joins this op
  // instead of asking again.
  op->remaining.add(start, end);
  op->path = m->mountPath(*n);
  op->reader = static_cast<pid_t>(requestPid(req));
  n->inflight.add(start, end);
  CallbackInfo info = infoFor(m, req, *n, op, op->path);
  CallbackParameters p;
  p.requiredFileOffset = start;
  p.requiredLength = end - start;
  // The optional range is the rest of the file after the required one. For a 20 MiB file and a
  // required range of 0 to 8 MiB, it starts at 8 MiB and is 12 MiB long.
  p.optionalFileOffset = end;
  p.optionalLength = std::max<int64_t>(0, size - end);
  calls.emplace_back(std::move(info), std::move(p));
  return op;
}

// Under mu: for a reader moving forward through a partly fetched file, keeps
// up to two fetches ahead of it, so the provider's delay per fetch overlaps
// the reading instead of adding to it.
void readAhead(Mount* m, fuse_req_t req, const NodeRef& n, int64_t from, int64_t size, Calls& calls) {
  const int64_t w = m->opt.fetchWidening;
  // Works on a copy that joins what is on disk with what is in flight, since both count as already
  // taken care of. The fetches started here have no waiter; a reader that reaches their range
  // later joins them in parkForData.
  RangeSet have = n->rec->onDisk;
  for (const auto& s : n->inflight.spans()) have.add(s.start, s.end);
  int64_t frontier = from;
  // frontier moves to the end of the unbroken stretch that begins at from. One pass is enough
  // because the spans are in ascending order; a gap stops the advance.
  for (const auto& s : have.spans()) {
    if (s.start <= frontier && frontier < s.end) frontier = s.end;
  }
  // With w at 8 MiB and from at 0, coverage up to 16 MiB is enough and nothing is asked. Coverage
  // up to 12 MiB starts one more fetch, from 12 to 20 MiB, limited by the file's end.
  if (frontier >= size || frontier - from >= 2 * w) return;
  // No read-ahead into a range that failed a short while ago. Without this, each sequential read
  // would ask the provider for it again.
  for (const auto& f : n->failed) {
    if (f.start < frontier + w && frontier < f.end) return;
  }
  Range r = WidenFetch(frontier, 1, size, w);
  RangeSet want;
  want.add(r.offset, r.offset + r.length);
  for (const auto& s : have.spans()) want.remove(s.start, s.end);
  for (const auto& part : want.spans()) startFetch(m, req, n, part.start, part.end, size, calls);
}

void parkForData(Mount* m, fuse_req_t req, const NodeRef& n, int64_t start, int64_t end, bool sequential,
                 std::function<void(int)> cont) {
  uint64_t wid = gWaiterIds++;
  // The hook is set before the waiter exists. An interrupt that arrives in between finds no waiter
  // and returns, but libfuse has then marked the request, so req_interrupted under mu sees it. One
  // that comes later blocks on mu until the waiter is registered. No interrupt is lost either way.
  interruptHook(m, req, wid);
  Calls calls;
  Callback cb;
  int err = 0;
  bool ready = false;
  {
    std::lock_guard<std::mutex> l(m->mu);
    if (m->F->req_interrupted(req)) {
      err = EINTR;
    } else if (!m->isPartialFile(*n) || m->record(*n)->onDisk.covers(start, end)) {
      ready = true;
    } else {
      auto& rec = *n->rec;
      auto now = SteadyClock::now();
      // Failures are remembered until their time is up. While one overlaps a missing part, the
      // request gets the same error at once, so an application that retries in a loop does not
      // send each attempt to the provider. Expired entries are dropped first so that they do not
      // count.
      std::erase_if(n->failed, [&](const Node::Failed& f) { return f.until <= now; });
      auto missing = rec.onDisk.missing(start, end);
      for (const auto& f : n->failed) {
        for (const auto& gap : missing) {
          if (f.start < gap.end && gap.start < f.end) err = f.err;
        }
      }
      if (!err) err = providerReady(m, req, CallbackType::FetchData, cb);
      if (!err) {
        struct stat st {};
        ::fstatat(n->fd, "", &st, AT_EMPTY_PATH);
        int64_t size = st.st_size;
        // cont is moved away only on this path, after every check that can set err. The calls to
        // cont further down for an error or for ready data therefore still have it.
        auto w = newWaiter(wid, req, n, std::move(cont));
        w->start = start;
        w->end = end;
        for (const auto& gap : missing) {
          // Join the fetches already asked for this part.
          for (auto& [key, op] : m->ops) {
            if (op->node == n && op->kind == CallbackType::FetchData && op->remaining.overlaps(gap.start, gap.end)) {
              op->waiters.push_back(wid);
              w->ops.push_back(key);
            }
          }
          // Only the holes that no fetch covers are asked for. Each is widened, and the widened
          // range can reach over data on disk or in flight on both sides, so those parts are cut
          // out again. What is left may be several pieces, and each becomes an op of its own that
          // this waiter waits for.
          for (const auto& hole : n->inflight.missing(gap.start, gap.end)) {
            Range wide = WidenFetch(hole.start, hole.end - hole.start, size, m->opt.fetchWidening);
            RangeSet want;
            want.add(wide.offset, wide.offset + wide.length);
            for (const auto& s : rec.onDisk.spans()) want.remove(s.start, s.end);
            for (const auto& s : n->inflight.spans()) want.remove(s.start, s.end);
            for (const auto& part : want.spans()) {
              // startFetch adds the piece to inflight at once, so the next hole or gap in these
              // loops sees it as asked for and the same bytes are not requested twice.
              OpRef op = startFetch(m, req, n, part.start, part.end, size, calls);
              op->waiters.push_back(wid);
              w->ops.push_back(op->key);
            }
          }
        }
        if (sequential) readAhead(m, req, n, end, size, calls);
        // Registered before mu is released and before the provider is called, so that even an
        // answer given from inside the callback finds the waiter.
        m->waiters[wid] = w;
      }
    }
  }
  if (err) {
    if (err == EINTR) {
      replyErr(req, EINTR);
    } else {
      cont(err);
    }
    return;
  }
  if (ready) {
    cont(0);
    return;
  }
  for (auto& [info, p] : calls) m->invoke(cb, info, p);
}

// Parks req until the folder n has been listed by the provider. A folder
// that needs no listing, or a provider that is not connected, continues at
// once with what is on disk.
void parkForListing(Mount* m, fuse_req_t req, const NodeRef& n, std::function<void(int)> cont) {
  {
    std::lock_guard<std::mutex> l(m->mu);
    const auto& r = m->record(*n);
    // A quick test that spares listed folders the interrupt hook and the waiter. It is made again
    // after the jump, because the lock is released in between and another request may have
    // finished the listing.
    if (!r || !r->has(Record::kPartial) || !m->connected) {
      // fall through to continue outside the lock
    } else {
      goto park;
    }
  }
  cont(0);
  return;
park : {
  uint64_t wid = gWaiterIds++;
  interruptHook(m, req, wid);
  Callback cb;
  int err = 0;
  bool ready = false;
  std::optional<std::pair<CallbackInfo, CallbackParameters>> call;
  {
    std::lock_guard<std::mutex> l(m->mu);
    const auto& r = m->record(*n);
    if (m->F->req_interrupted(req)) {
      err = EINTR;
    } else if (!r || !r->has(Record::kPartial) || !m->connected) {
      ready = true;
    } else if ((err = providerReady(m, req, CallbackType::FetchPlaceholders, cb)) == 0) {
      auto w = newWaiter(wid, req, n, std::move(cont));
      OpRef op;
      // A folder has at most one listing under way, and n->listing holds its key. A second visitor
      // joins that op and leaves call empty, so the provider is asked once. If the key is no
      // longer in ops, a new listing is started.
      if (n->listing) {
        auto it = m->ops.find(n->listing);
        if (it != m->ops.end()) op = it->second;
      }
      if (!op) {
        op = newOp(m, CallbackType::FetchPlaceholders, n, m->opt.fetchTimeout);
        op->path = m->mountPath(*n);
        n->listing = op->key;
        call.emplace(infoFor(m, req, *n, op, op->path), CallbackParameters{});
      }
      op->waiters.push_back(wid);
      w->ops.push_back(op->key);
      m->waiters[wid] = w;
    }
  }
  if (err == EINTR) {
    replyErr(req, EINTR);
  } else if (err) {
    cont(err);
  } else if (ready) {
    cont(0);
  } else if (call) {
    m->invoke(cb, call->first, call->second);
  }
}
}

// Parks req until the provider acknowledges a delete or a rename.
void parkForAck(Mount* m, fuse_req_t req, const NodeRef& n, CallbackType type, const std::string& path,
                CallbackParameters params, std::function<void(int)> cont) {
  uint64_t wid = gWaiterIds++;
  interruptHook(m, req, wid);
  Callback cb;
  int err = 0;
  CallbackInfo info;
  {
    std::lock_guard<std::mutex> l(m->mu);
    if (m->F->req_interrupted(req)) {
      err = EINTR;
    } else if ((err = providerReady(m, req, type, cb)) == 0) {
      OpRef op = newOp(m, type, n, m->opt.ackTimeout);
      op->path = path;
      auto w = newWaiter(wid, req, n, std::move(cont));
      w->ops.push_back(op->key);
      op->waiters.push_back(wid);
      m->waiters[wid] = w;
      info = infoFor(m, req, *n, op, path);
    }
  }
  if (err == EINTR) {
    replyErr(req, EINTR);
  } else if (err) {
    cont(err);
  } else {
    m->invoke(cb, info, params);
  }
}

// ---- answers ----

void replyRead(Mount* m, fuse_req_t req, int fd, size_t size, off_t off) {
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  // FD_SEEK makes libfuse read at pos instead of at the descriptor's current position. That
  // matters because plain readers of a node share one descriptor and may read different parts at
  // the same time.
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = fd;
  buf.buf[0].pos = off;
  m->F->reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

// Marks a placeholder changed by a write or a size or time change.
void markModified(Mount* m, const NodeRef& n) {
  std::lock_guard<std::mutex> l(m->mu);
  auto& r = const_cast<std::optional<Record>&>(m->record(*n));
  // The record is written back only when the in-sync bit really changes, so further changes to a
  // file already out of sync cost no disk write. The change feed gets its entry in both cases.
  if (r && r->has(Record::kInSync)) {
    r->set(Record::kInSync, false);
    (void)m->persist(*n);
  }
  m->queueChange(ChangeAction::Modified, m->mountPath(*n));
}

// Opens are a round trip to this process on every open(2); what is done
// here is kept to a lock and, for readers, a descriptor shared by all of them.
void finishOpen(Mount* m, fuse_req_t req, const NodeRef& n, fuse_file_info* fi, int flags) {
  // Only opens with no write access, truncation or direct I/O may share the node's descriptor. The
  // handle is marked shared, and opRelease then leaves the descriptor open for the node's other
  // readers.
  bool plainRead = (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_TRUNC | O_DIRECT));
  auto* h = new Handle(-1, false, plainRead);
  {
    std::lock_guard<std::mutex> l(m->mu);
    if (plainRead) h->fd = n->readFd;
    // Both ways of getting a descriptor count the open exactly once. opRelease takes it off again,
    // so the count tells whether the mount has the file open.
    if (h->fd >= 0) n->opens++;
  }
  if (h->fd < 0) {
    // The node is reopened through its /proc link: O_NOFOLLOW (grep -r and
    // other tree walkers pass it) would refuse the link itself with ELOOP.
    int fd = ::open(m->backingPath(*n).c_str(),
                    (flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_DIRECT | O_NOFOLLOW)) | O_CLOEXEC);
    if (fd < 0) {
      delete h;
      replyErr(req, errno);
      return;
    }
    std::lock_guard<std::mutex> l(m->mu);
    // Two first readers can both open the file, since the open happens outside mu. The first to
    // take the lock stores its descriptor in the node; the other closes its own and uses the
    // stored one.
    if (plainRead && n->readFd < 0) n->readFd = fd;
    if (plainRead && n->readFd != fd) ::close(fd);
    h->fd = plainRead ? n->readFd : fd;
    n->opens++;
  }
  if (isWrite(flags) && (flags & O_TRUNC)) {
    h->wrote = true;
    markModified(m, n);
  }
  fi->fh = publish(h);
  fi->keep_cache = 1;
  if (!isWrite(flags)) fi->noflush = 1;
  m->F->reply_open(req, fi);
}

// Takes a partial file to "all on disk" when it is cut to nothing.
void truncatedToZero(Mount* m, const NodeRef& n) {
  std::lock_guard<std::mutex> l(m->mu);
  auto& r = const_cast<std::optional<Record>&>(m->record(*n));
  if (r && r->has(Record::kPartial)) {
    r->set(Record::kPartial, false);
    // An empty file has nothing left to fetch. Clearing the partial bit and the ranges together
    // keeps later reads and writes from asking the provider for bytes of the old content.
    r->onDisk.clear();
    (void)m->persist(*n);
  }
}

// ---- operations ----

void opInit(void*, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO;
  // With atomic truncation the kernel passes O_TRUNC to the open handler instead of sending a
  // separate size change, and opOpen and finishOpen are written for that.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  // Write-back caching stays off because the kernel would then hold writes back and could also
  // read through a descriptor opened for writing only. finishOpen opens the stored file with the
  // caller's own access mode, so such a read would fail.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

NodeRef nodeOf(fuse_req_t req, fuse_ino_t ino) {
  Mount* m = mountOf(req);
  std::lock_guard<std::mutex> l(m->mu);
  return m->node(ino);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mount* m = mountOf(req);
  NodeRef p = nodeOf(req, parent);
  if (!p) return replyErr(req, ENOENT);
  // The name belongs to the request buffer, which is gone once the handler returns. The
  // continuation may run much later on another thread, so it needs its own copy.
  std::string nm(name);
  // The folder is listed first, because a name the provider has but the disk does not yet show
  // would otherwise be answered with ENOENT.
  parkForListing(m, req, p, [m, req, p, nm](int err) {
    if (err) return replyErr(req, err);
    fuse_entry_param e;
    if (int e2 = lookupChild(m, p, nm.c_str(), e)) return replyErr(req, e2);
    m->F->reply_entry(req, &e);
  });
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  forgetOne(mountOf(req), ino, nlookup);
  API->reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Mount* m = mountOf(req);
  for (size_t i = 0; i < count; ++i) forgetOne(m, forgets[i].ino, forgets[i].nlookup);
  m->F->reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  struct stat st {};
  if (int err = statNode(m, n, st)) return replyErr(req, err);
  m->F->reply_attr(req, &st, kTimeout);
}

void doSetattr(Mount* m, fuse_req_t req, const NodeRef& n, struct stat attr, int valid, int fd) {
  // The changes go through the /proc link because chmod, truncate and utimensat need a path or a
  // descriptor that is really open, and the node's O_PATH descriptor is not accepted for them.
  std::string path = m->backingPath(*n);
  if ((valid & FUSE_SET_ATTR_MODE) && n->id != FUSE_ROOT_ID) {
    if (::chmod(path.c_str(), attr.st_mode & 07777) != 0) return replyErr(req, errno);
  }
  if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    // An id of -1 tells the system to leave that owner or group as it is, so a request for one of
    // them does not alter the other.
    uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr.st_uid : static_cast<uid_t>(-1);
    gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr.st_gid : static_cast<gid_t>(-1);
    if (::fchownat(n->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return replyErr(req, errno);
  }
  if (valid & FUSE_SET_ATTR_SIZE) {
    int r = fd >= 0 ? ::ftruncate(fd, attr.st_size) : ::truncate(path.c_str(), attr.st_size);
    if (r != 0) return replyErr(req, errno);
    if (attr.st_size == 0) truncatedToZero(m, n);
  }
  // Times are set after the size, because cutting or growing the file updates its modification
  // time and would overwrite a time the caller gave in the same request.
  if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;
    // The kernel sends the NOW bit together with the plain one, so NOW is tested first; otherwise
    // the value in attr would be used. A time that was not asked for keeps UTIME_OMIT and stays
    // unchanged.
    if (valid & FUSE_SET_ATTR_ATIME_NOW) {
      ts[0].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_ATIME) {
      ts[0] = attr.st_atim;
    }
    if (valid & FUSE_SET_ATTR_MTIME_NOW) {
      ts[1].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_MTIME) {
      ts[1] = attr.st_mtim;
    }
    int r = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    if (r != 0) return replyErr(req, errno);
  }
  // Mode, owner and access-time changes alone do not make a placeholder count as modified.
  if (valid & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) markModified(m, n);
  struct stat st {};
  if (int err = statNode(m, n, st)) return replyErr(req, err);
  m->F->reply_attr(req, &st, kTimeout);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  int fd = fi ? handed<Handle>(fi->fh)->fd : -1;
  bool partial = false;
  int64_t size = 0;
  {
    std::lock_guard<std::mutex> l(m->mu);
    const auto& r = m->record(*n);
    if ((valid & FUSE_SET_ATTR_SIZE) && r && r->has(Record::kReadOnly)) return replyErr(req, EACCES);
    partial = m->isPartialFile(*n);
  }
  struct stat a = *attr;
  // Cutting a partial file to 0 keeps none of its bytes, so it goes straight to doSetattr. Cutting
  // a 10 MiB partial file to 1 KiB first waits for the whole 10 MiB, and the attributes are copied
  // because attr does not outlive the handler.
  if ((valid & FUSE_SET_ATTR_SIZE) && partial && a.st_size > 0) {
    struct stat st {};
    ::fstatat(n->fd, "", &st, AT_EMPTY_PATH);
    size = st.st_size;
    // Keeping part of a file needs all of it first.
    return parkForData(m, req, n, 0, size, false, [m, req, n, a, valid, fd](int err) {
      if (err) return replyErr(req, err);
      doSetattr(m, req, n, a, valid, fd);
    });
  }
  doSetattr(m, req, n, a, valid, fd);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  char buf[4096];
  // The empty path reads the link the node's descriptor stands for. One byte of the buffer is kept
  // back because readlinkat adds no terminator.
  ssize_t len = ::readlinkat(n->fd, "", buf, sizeof buf - 1);
  if (len < 0) return replyErr(req, errno);
  buf[len] = '\0';
  API->reply_readlink(req, buf);
}

bool atRoot(fuse_ino_t parent) { return parent == FUSE_ROOT_ID; }

// Creates something below parent once the folder is listed, then answers
// with its entry.
void makeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, std::function<int(int dirfd, const char*)> make) {
  Mount* m = mountOf(req);
  if (atRoot(parent)) return replyErr(req, EACCES);
  NodeRef p = nodeOf(req, parent);
  if (!p) return replyErr(req, ENOENT);
  std::string nm(name);
  // Listing first lets a name that so far exists only at the provider collide properly: make then
  // fails with EEXIST instead of creating a second file of that name.
  parkForListing(m, req, p, [m, req, p, nm, make](int err) {
    if (err) return replyErr(req, err);
    // make has to leave errno as its failing system call set it, since that is what the
    // application is told. The entry is made relative to the parent's descriptor, so it lands in
    // the right folder even if that was renamed while the request was parked.
    if (make(p->fd, nm.c_str()) != 0) return replyErr(req, errno);
    fuse_entry_param e;
    if (int e2 = lookupChild(m, p, nm.c_str(), e)) return replyErr(req, e2);
    {
      std::lock_guard<std::mutex> l(m->mu);
      m->queueChange(ChangeAction::Added, m->mountPath(*p) + "/" + nm);
    }
    m->F->reply_entry(req, &e);
  });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  makeEntry(req, parent, name, [mode, rdev](int dirfd, const char* nm) { return ::mknodat(dirfd, nm, mode, rdev); });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  makeEntry(req, parent, name, [mode](int dirfd, const char* nm) { return ::mkdirat(dirfd, nm, mode); });
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  std::string target(link);
  makeEntry(req, parent, name, [target](int dirfd, const char* nm) { return ::symlinkat(target.c_str(), dirfd, nm); });
}

// The record of name below parent (none for symbolic links).
std::optional<Record> childRecord(Mount* m, const NodeRef& parent, const char* name, struct stat& st, int& err) {
  err = 0;
  if (::fstatat(parent->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  {
    std::lock_guard<std::mutex> l(m->mu);
    auto it = m->byInode.find({st.st_dev, st.st_ino});
    if (it != m->byInode.end()) {
      if (auto n = m->node(it->second)) return m->record(*n);
    }
  }
  int fd = ::openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  auto [rec, rerr] = store::ReadRecord(store::FdPath(fd));
  ::close(fd);
  return rerr ? std::nullopt : rec;
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir) {
  Mount* m = mountOf(req);
  if (atRoot(parent)) return replyErr(req, EACCES);
  NodeRef p = nodeOf(req, parent);
  if (!p) return replyErr(req, ENOENT);
  struct stat st {};
  int err = 0;
  auto rec = childRecord(m, p, name, st, err);
  if (err) return replyErr(req, err);
  std::string nm(name);
  std::string ids = m->idsDir;
  // Shared by both paths: called at once for entries that are not placeholders, and as the
  // continuation once the provider has agreed. Everything it needs is captured by value because
  // the handler has returned by then.
  auto remove = [m, req, p, nm, dir, rec, ids, nlink = st.st_nlink](int e) {
    if (e) return replyErr(req, e);
    if (::unlinkat(p->fd, nm.c_str(), dir ? AT_REMOVEDIR : 0) != 0) return replyErr(req, errno);
    // A sidecar file with the identity goes away with the last link only; while other names
    // remain, the file still needs it.
    if (rec && rec->has(Record::kSidecar) && nlink <= 1) ::unlink((ids + "/" + rec->idHex()).c_str());
    m->F->reply_err(req, 0);
  };
  if (!rec || !rec->has(Record::kPlaceholder)) return remove(0);
  std::string path;
  {
    std::lock_guard<std::mutex> l(m->mu);
    path = m->mountPath(*p) + "/" + nm;
  }
  CallbackParameters params;
  params.flags = dir ? kDeleteFlagIsDirectory : 0;
  // The callback names the file itself: a node for it, without a kernel reference.
  fuse_entry_param e;
  if (int e2 = lookupChild(m, p, name, e)) return replyErr(req, e2);
  // The NodeRef is taken before the reference from lookupChild is given back. That reference may
  // be the only one, and forgetOne would then drop the node from the maps before it could be
  // fetched. The same order is used in opRename.
  NodeRef child = nodeOf(req, e.ino);
  forgetOne(m, e.ino, 1);
  if (!child) return replyErr(req, ENOENT);
  parkForAck(m, req, child, CallbackType::NotifyDelete, path, params, remove);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  Mount* m = mountOf(req);
  if (atRoot(parent) || atRoot(newparent)) return replyErr(req, EACCES);
  NodeRef p = nodeOf(req, parent);
  NodeRef np = nodeOf(req, newparent);
  if (!p || !np) return replyErr(req, ENOENT);
  struct stat st {}, tst {};
  int err = 0;
  auto rec = childRecord(m, p, name, st, err);
  if (err) return replyErr(req, err);
  int terr = 0;
  // A target that does not exist is the normal case, so terr does not end the request; it only
  // means that no placeholder is being replaced.
  auto trec = childRecord(m, np, newname, tst, terr);
  bool targetPlaceholder = terr == 0 && trec && trec->has(Record::kPlaceholder);
  std::string nm(name), nnm(newname);
  std::string from, to;
  {
    std::lock_guard<std::mutex> l(m->mu);
    from = m->mountPath(*p) + "/" + nm;
    to = m->mountPath(*np) + "/" + nnm;
  }
  bool sourcePlaceholder = rec && rec->has(Record::kPlaceholder);
  if (sourcePlaceholder && (flags & RENAME_EXCHANGE)) return replyErr(req, EINVAL);

  if (!sourcePlaceholder) {
    // A file of its own replacing a placeholder (how editors save): it takes
    // over the placeholder's record, so it keeps its identity, not in sync.
    std::optional<Record> carried;
    std::string identity;
    if (targetPlaceholder && !S_ISDIR(st.st_mode) && !S_ISDIR(tst.st_mode) && !(flags & RENAME_EXCHANGE)) {
      carried = trec;
      // The old identity is read before the rename, because afterwards the name leads to the new
      // file. With a sidecar nothing has to be read: the identity lies in a file named by the
      // record's id, and copying the record carries that id over.
      int tfd = ::openat(np->fd, newname, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (tfd >= 0 && !trec->has(Record::kSidecar)) {
        auto [id, ierr] = store::ReadIdentity(store::FdPath(tfd), m->idsDir, *trec);
        if (!ierr) identity = std::move(id);
      }
      if (tfd >= 0) ::close(tfd);
    }
    // Opened before the move, so the record is later written to the moved file itself and not to
    // whatever the new name stands for by then.
    int sfd = ::openat(p->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (sfd < 0) return replyErr(req, errno);
    if (::renameat2(p->fd, name, np->fd, newname, flags) != 0) {
      int e = errno;
      ::close(sfd);
      return replyErr(req, e);
    }
    if (carried) {
      Record r = *carried;
      r.set(Record::kInSync, false);
      // The new content was written locally in full, so no range is missing. Left partial, reads
      // of it would be sent to the provider and mixed with the old file's data.
      r.set(Record::kPartial, false);
      r.onDisk.clear();
      std::string sp = store::FdPath(sfd);
      if (r.has(Record::kSidecar)) {
        (void)store::WriteRecord(sp, r);
      } else {
        (void)store::WriteIdentity(sp, m->idsDir, r, identity);
      }
      std::lock_guard<std::mutex> l(m->mu);
      m->fresh.erase({st.st_dev, st.st_ino});
      auto it = m->byInode.find({st.st_dev, st.st_ino});
      if (it != m->byInode.end()) {
        // A node may already hold the record from before the rename. Marking it as not loaded
        // makes the next use read the one just written.
        if (auto n = m->node(it->second)) n->loaded = false;
      }
    }
    ::close(sfd);
    {
      std::lock_guard<std::mutex> l(m->mu);
      m->queueChange(ChangeAction::RenamedNewName, to);
    }
    m->F->reply_err(req, 0);
    return;
  }

  CallbackParameters params;
  params.flags = S_ISDIR(st.st_mode) ? kRenameFlagIsDirectory : 0;
  params.targetPath = to;
  fuse_entry_param e;
  if (int e2 = lookupChild(m, p, name, e)) return replyErr(req, e2);
  NodeRef child = nodeOf(req, e.ino);
  forgetOne(m, e.ino, 1);
  if (!child) return replyErr(req, ENOENT);
  // For a placeholder the provider is asked first, and the rename runs in the continuation. It is
  // relative to the two folders' descriptors, so renaming either folder meanwhile does not
  // misdirect it.
  parkForAck(m, req, child, CallbackType::NotifyRename, from, params, [m, req, p, np, nm, nnm, flags](int e3) {
    if (e3) return replyErr(req, e3);
    if (::renameat2(p->fd, nm.c_str(), np->fd, nnm.c_str(), flags) != 0) return replyErr(req, errno);
    m->F->reply_err(req, 0);
  });
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Mount* m = mountOf(req);
  if (atRoot(newparent)) return replyErr(req, EACCES);
  NodeRef n = nodeOf(req, ino);
  NodeRef np = nodeOf(req, newparent);
  if (!n || !np) return replyErr(req, ENOENT);
  {
    std::lock_guard<std::mutex> l(m->mu);
    const auto& r = m->record(*n);
    // Placeholders take no hard links: the appliance has none.
    if (r && r->has(Record::kPlaceholder)) return replyErr(req, EPERM);
  }
  // The backing path is a link under /proc, and AT_SYMLINK_FOLLOW makes linkat link the file
  // behind it instead of that link.
  if (::linkat(AT_FDCWD, m->backingPath(*n).c_str(), np->fd, newname, AT_SYMLINK_FOLLOW) != 0)
    return replyErr(req, errno);
  fuse_entry_param e;
  if (int err = lookupChild(m, np, newname, e)) return replyErr(req, err);
  m->F->reply_entry(req, &e);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  int flags = fi->flags;
  bool partial;
  {
    std::lock_guard<std::mutex> l(m->mu);
    const auto& r = m->record(*n);
    if (r && r->has(Record::kReadOnly) && (isWrite(flags) || (flags & O_TRUNC))) return replyErr(req, EACCES);
    partial = m->isPartialFile(*n);
  }
  // Opening a partial file for reading does not wait here; opRead fetches what each read needs.
  // Writing with O_TRUNC needs no old bytes, so it skips the fetch as well.
  if (partial && isWrite(flags)) {
    if (flags & O_TRUNC) {
      truncatedToZero(m, n);
    } else {
      // Writing into part of a file needs the whole of it first.
      struct stat st {};
      ::fstatat(n->fd, "", &st, AT_EMPTY_PATH);
      // fi is valid only during the handler, while the answer may come later, so the continuation
      // fills in and sends its own copy.
      fuse_file_info copy = *fi;
      return parkForData(m, req, n, 0, st.st_size, false, [m, req, n, copy, flags](int err) mutable {
        if (err) return replyErr(req, err);
        finishOpen(m, req, n, &copy, flags);
      });
    }
  }
  finishOpen(m, req, n, fi, flags);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  if (atRoot(parent)) return replyErr(req, EACCES);
  NodeRef p = nodeOf(req, parent);
  if (!p) return replyErr(req, ENOENT);
  std::string nm(name);
  fuse_file_info copy = *fi;
  parkForListing(m, req, p, [m, req, p, nm, mode, copy](int err) mutable {
    if (err) return replyErr(req, err);
    // O_EXCL is kept, so an existing name fails when the caller asked for that. O_DIRECT is taken
    // off because it would demand aligned buffers, which the kernel's write requests do not
    // promise.
    int fd = ::openat(p->fd, nm.c_str(), (copy.flags | O_CREAT | O_CLOEXEC) & ~(O_NOCTTY | O_DIRECT), mode);
    if (fd < 0) return replyErr(req, errno);
    fuse_entry_param e;
    if (int e2 = lookupChild(m, p, nm.c_str(), e)) {
      ::close(fd);
      return replyErr(req, e2);
    }
    // Marked as created, so opRelease reports the close to the provider even when nothing was
    // written, and not shared, so its descriptor is closed with the handle.
    auto* h = new Handle(fd, true, false);
    {
      std::lock_guard<std::mutex> l(m->mu);
      if (auto n = m->node(e.ino)) n->opens++;
      m->queueChange(ChangeAction::Added, m->mountPath(*p) + "/" + nm);
    }
    copy.fh = publish(h);
    copy.keep_cache = 1;
    m->F->reply_create(req, &e, &copy);
  });
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  auto* h = handed<Handle>(fi->fh);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  int fd = h->fd;
  int64_t end = 0;
  // The exchange stores where this read should end and returns where the previous one did. After a
  // read of 131072 bytes at 0, one at 131072 counts as sequential, while one at 500000 does not.
  bool sequential = h->lastEnd.exchange(off + static_cast<int64_t>(size)) == off;
  Calls ahead;
  Callback cb;
  {
    std::lock_guard<std::mutex> l(m->mu);
    if (m->isPartialFile(*n)) {
      struct stat st {};
      ::fstat(fd, &st);
      end = std::min<int64_t>(off + static_cast<int64_t>(size), st.st_size);
      // The range is cut at the file's size first. A read at or past the end then has nothing to
      // wait for and is answered at once with no data.
      if (off < end && !n->rec->onDisk.covers(off, end)) goto park;
      // Here a provider that cannot be asked is no error, because this read is fully on disk; only
      // the read-ahead is left out.
      if (sequential && providerReady(m, req, CallbackType::FetchData, cb) == 0)
        readAhead(m, req, n, end, st.st_size, ahead);
    }
  }
  replyRead(m, req, fd, size, off);
  // The reader gets its data before the provider is called, so the time spent in the callbacks is
  // not added to the read.
  for (auto& [info, p] : ahead) m->invoke(cb, info, p);
  return;
park:
  parkForData(m, req, n, off, end, sequential, [m, req, fd, size, off](int err) {
    if (err) return replyErr(req, err);
    replyRead(m, req, fd, size, off);
  });
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  auto* h = handed<Handle>(fi->fh);
  ssize_t n = ::pwrite(h->fd, buf, size, off);
  if (n < 0) return replyErr(req, errno);
  // Only the first write through a handle marks the file, so later writes need neither the lock
  // nor another entry in the change feed.
  if (!h->wrote.exchange(true)) {
    if (NodeRef node = nodeOf(req, ino)) markModified(m, node);
  }
  m->F->reply_write(req, static_cast<size_t>(n));
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { replyErr(req, 0); }

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  auto* h = handed<Handle>(fi->fh);
  NodeRef n = nodeOf(req, ino);
  Callback cb;
  CallbackInfo info;
  CallbackParameters params;
  if (n) {
    struct stat st {};
    // The link count is taken from the open descriptor, which still works after the name is gone.
    // Zero means the file was deleted while open, and the provider is told so through the flag.
    bool gone = ::fstat(h->fd, &st) == 0 && st.st_nlink == 0;
    std::lock_guard<std::mutex> l(m->mu);
    n->opens--;
    if (h->wrote || h->created) {
      cb = m->callbackFor(CallbackType::NotifyFileCloseCompletion);
      if (cb) {
        info = infoFor(m, req, *n, nullptr, m->mountPath(*n));
        params.flags = gone ? kCloseCompletionFlagDeleted : 0;
      }
    }
  }
  // The handle ends here, so everything the callback needs was collected above. A shared
  // descriptor belongs to the node and must stay open for its other readers.
  if (!h->shared) ::close(h->fd);
  delete h;
  m->F->reply_err(req, 0);
  if (cb) m->invoke(cb, info, params);
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  auto* h = handed<Handle>(fi->fh);
  int r = datasync ? ::fdatasync(h->fd) : ::fsync(h->fd);
  replyErr(req, r == 0 ? 0 : errno);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  fuse_file_info copy = *fi;
  parkForListing(m, req, n, [m, req, n, copy](int err) mutable {
    if (err) return replyErr(req, err);
    int fd = ::open(m->backingPath(*n).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return replyErr(req, errno);
    // On success dp owns fd, and closedir closes both. Only on failure does fd have to be closed
    // here, with errno saved first because close may change it.
    DIR* dp = ::fdopendir(fd);
    if (!dp) {
      int e = errno;
      ::close(fd);
      return replyErr(req, e);
    }
    auto* d = new DirHandle;
    d->dp = dp;
    copy.fh = publish(d);
    m->F->reply_open(req, &copy);
  });
}

// One listing request. With plus, each entry comes with its lookup, so a
// long listing (ls -l) costs one request per buffer instead of one per entry.
void readDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Mount* m = mountOf(req);
  auto* d = handed<DirHandle>(fi->fh);
  NodeRef dir = plus ? nodeOf(req, ino) : nullptr;
  if (plus && !dir) return replyErr(req, ENOENT);
  // Held for the whole request, and lookupChild and forgetOne take the mount's mu inside it. Code
  // that needs both locks has to keep that order.
  std::lock_guard<std::mutex> l(d->mu);
  std::vector<char> buf(size);
  char* p = buf.data();
  size_t rem = size;
  // The kernel continues at the offset it was last given, so normally no seek is needed and a
  // held-back entry stays valid. After a rewind or a jump that entry belongs to another place and
  // is dropped.
  if (off != d->offset) {
    ::seekdir(d->dp, off);
    d->entry = nullptr;
    d->offset = off;
  }
  while (true) {
    if (!d->entry) {
      errno = 0;
      d->entry = ::readdir(d->dp);
      if (!d->entry) {
        // An error is reported only while the buffer is empty. Otherwise the entries gathered so
        // far are sent, and an empty reply tells the kernel that the listing is complete.
        if (errno && rem == size) return replyErr(req, errno);
        break;
      }
    }
    const char* name = d->entry->d_name;
    off_t next = d->entry->d_off;
    size_t used;
    if (plus) {
      fuse_entry_param e;
      std::memset(&e, 0, sizeof e);
      bool dots = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
      if (dots) {
        e.attr.st_ino = d->entry->d_ino;
        // d_type holds the file-type bits of a mode shifted down by 12: a folder is 4, and 4 << 12
        // is 0x4000, the value of S_IFDIR.
        e.attr.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
      } else if (lookupChild(m, dir, name, e) != 0) {
        // Gone since it was read: left out.
        d->entry = nullptr;
        d->offset = next;
        continue;
      }
      used = m->F->add_direntry_plus(req, p, rem, name, &e, next);
      // libfuse returns the space an entry needs and writes nothing if that is more than rem. The
      // entry stays in d->entry and opens the next buffer.
      if (used > rem) {
        if (!dots) forgetOne(m, e.ino, 1);  // not sent: the kernel holds no reference
        break;
      }
    } else {
      struct stat st {};
      st.st_ino = d->entry->d_ino;
      st.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
      used = m->F->add_direntry(req, p, rem, name, &st, next);
      if (used > rem) break;
    }
    p += used;
    rem -= used;
    d->entry = nullptr;
    d->offset = next;
  }
  m->F->reply_buf(req, buf.data(), size - rem);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readDir(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readDir(req, ino, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* d = handed<DirHandle>(fi->fh);
  { std::lock_guard<std::mutex> l(d->mu); }  // after the last listing request
  ::closedir(d->dp);
  delete d;
  replyErr(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { replyErr(req, 0); }

void opStatfs(fuse_req_t req, fuse_ino_t) {
  Mount* m = mountOf(req);
  struct statvfs sv {};
  if (::statvfs(m->storeRoot.c_str(), &sv) != 0) return replyErr(req, errno);
  m->F->reply_statfs(req, &sv);
}

bool ownAttr(const char* name) { return std::strncmp(name, store::kOwnPrefix, std::strlen(store::kOwnPrefix)) == 0; }

void replyXattr(Mount* m, fuse_req_t req, const std::string& value, size_t size) {
  // A size of 0 asks only how long the value is. A buffer that is too small gets ERANGE, and the
  // caller can ask again with a larger one.
  if (size == 0) {
    m->F->reply_xattr(req, value.size());
    return;
  }
  if (value.size() > size) return replyErr(req, ERANGE);
  m->F->reply_buf(req, value.data(), value.size());
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  // The state attribute is computed from the record and not stored under this name. It is tested
  // before ownAttr, so it is answered even if it carries the private prefix. Other private
  // attributes look as if they did not exist.
  if (std::strcmp(name, store::kStateAttr) == 0) {
    std::string words;
    {
      std::lock_guard<std::mutex> l(m->mu);
      const auto& r = m->record(*n);
      if (!r) return replyErr(req, ENODATA);
      words = store::StateWords(*r, n->dir);
    }
    return replyXattr(m, req, words, size);
  }
  if (ownAttr(name)) return replyErr(req, ENODATA);
  // When only the length is asked for, the value is still read, into 64 KiB, the largest value
  // Linux allows.
  std::string value(size ? size : 65536, '\0');
  ssize_t len = ::getxattr(m->backingPath(*n).c_str(), name, value.data(), value.size());
  if (len < 0) return replyErr(req, errno);
  value.resize(static_cast<size_t>(len));
  replyXattr(m, req, value, size);
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  // The full list is read whatever size the caller gave, because both the length and the ERANGE
  // test must refer to the list without the private names.
  std::string raw(65536, '\0');
  ssize_t len = ::listxattr(m->backingPath(*n).c_str(), raw.data(), raw.size());
  if (len < 0) return replyErr(req, errno);
  std::string out;
  for (size_t i = 0; i < static_cast<size_t>(len);) {
    const char* nm = raw.data() + i;
    size_t l = std::strlen(nm);
    if (!ownAttr(nm)) out.append(nm, l + 1);
    // Names follow each other, each ended by a zero byte, so the step is the name's length plus
    // one.
    i += l + 1;
  }
  replyXattr(m, req, out, size);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  if (ownAttr(name)) return replyErr(req, EPERM);
  int r = ::setxattr(m->backingPath(*n).c_str(), name, value, size, flags);
  replyErr(req, r == 0 ? 0 : errno);
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  if (ownAttr(name)) return replyErr(req, EPERM);
  int r = ::removexattr(m->backingPath(*n).c_str(), name);
  replyErr(req, r == 0 ? 0 : errno);
}

void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info* fi) {
  Mount* m = mountOf(req);
  NodeRef n = nodeOf(req, ino);
  if (!n) return replyErr(req, ENOENT);
  {
    std::lock_guard<std::mutex> l(m->mu);
    // Allocating or punching would alter the stored file without onDisk being adjusted, so a
    // partial file is refused.
    if (m->isPartialFile(*n)) return replyErr(req, EOPNOTSUPP);
  }
  auto* h = handed<Handle>(fi->fh);
  int r = ::fallocate(h->fd, mode, off, len);
  replyErr(req, r == 0 ? 0 : errno);
}

fuse_lowlevel_ops makeOps() {
  // Handlers not set below stay null, and libfuse answers such requests itself.
  fuse_lowlevel_ops o{};
  o.init = opInit;
  o.lookup = opLookup;
  o.forget = opForget;
  o.forget_multi = opForgetMulti;
  o.getattr = opGetattr;
  o.setattr = opSetattr;
  o.readlink = opReadlink;
  o.mknod = opMknod;
  o.mkdir = opMkdir;
  o.symlink = opSymlink;
  o.unlink = opUnlink;
  o.rmdir = opRmdir;
  o.rename = opRename;
  o.link = opLink;
  o.open = opOpen;
  o.create = opCreate;
  o.read = opRead;
  o.write = opWrite;
  o.flush = opFlush;
  o.release = opRelease;
  o.fsync = opFsync;
  o.opendir = opOpendir;
  o.readdir = opReaddir;
  o.readdirplus = opReaddirplus;
  o.releasedir = opReleasedir;
  o.fsyncdir = opFsyncdir;
  o.statfs = opStatfs;
  o.getxattr = opGetxattr;
  o.listxattr = opListxattr;
  o.setxattr = opSetxattr;
  o.removexattr = opRemovexattr;
  o.fallocate = opFallocate;
  return o;
}

}  // namespace

const fuse_lowlevel_ops& Operations() {
  // Built once on first use, which C++ makes thread-safe, and kept until the process ends, so
  // mounts can hold on to the reference.
  static const fuse_lowlevel_ops ops = makeOps();
  return ops;
}

}  // namespace quelt::drive::cfapi::linuxfs
