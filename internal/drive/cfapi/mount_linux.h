// The mounted file system of one sync root: the node table, requests parked
// for the provider, and the threads that serve them. Shared by the FUSE
// handlers (cfapi_linux.cpp) and the provider-facing operations
// (provider_linux.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/cfapi/fuse_bind_linux.h"
#include "internal/drive/cfapi/record.h"

namespace quelt::drive::cfapi::linuxfs {

using SteadyClock = std::chrono::steady_clock;

struct Node {
  uint64_t id = 0;
  int fd = -1;      // O_PATH on the stored file
  int readFd = -1;  // opened for reading on first use, shared by read-only handles (under Mount::mu)
  dev_t dev = 0;
  ino_t ino = 0;
  bool dir = false;
  uint64_t nlookup = 0;
  // Guarded by Mount::mu.
  bool loaded = false;
  std::optional<Record> rec;
  int opens = 0;
  RangeSet inflight;
  struct Failed {
    int64_t start, end;
    SteadyClock::time_point until;
    int err;
  };
  std::vector<Failed> failed;
  RequestKey listing = 0;
  ~Node();
};
using NodeRef = std::shared_ptr<Node>;

// A kernel request waiting for the provider. cont(0) runs when what it waits
// for is there, cont(errno) when it failed; exactly once, outside the lock.
struct Waiter {
  uint64_t id = 0;
  fuse_req_t req = nullptr;
  pid_t pid = 0;  // the process that asked
  NodeRef node;
  int64_t start = 0, end = 0;  // data waits: the bytes that must be on disk
  std::vector<RequestKey> ops;
  std::function<void(int)> cont;
};
using WaiterRef = std::shared_ptr<Waiter>;

struct Op {
  CallbackType kind = CallbackType::None;
  RequestKey key = 0;
  NodeRef node;
  int64_t start = 0, end = 0;
  RangeSet remaining;
  SteadyClock::time_point deadline;
  std::vector<uint64_t> waiters;
  std::string path;
  bool abandoned = false;  // a waiter left without its answer (killed, interrupted)
  pid_t reader = 0;        // fetches ahead of a reader: that reader
};
using OpRef = std::shared_ptr<Op>;

// An open file of the mount.
struct Handle {
  Handle(int f, bool c, bool s) : fd(f), created(c), shared(s) {}
  int fd = -1;
  std::atomic<bool> wrote{false};  // writes of one handle may run at once
  std::atomic<int64_t> lastEnd{0};  // where the last read ended: a reader moving forward
  bool created = false;
  bool shared = false;  // the node's readFd: not closed with the handle
  std::atomic<bool> published{false};
};

struct Mount {
  std::string root;       // mount point
  std::string store;      // the store folder
  std::string storeRoot;  // store/root: the tree
  std::string idsDir;     // store/ids
  LayerOptions opt;
  const fusebind::Api* F = nullptr;
  fuse_session* se = nullptr;
  std::thread loop;
  bool loopEnded = false;
  std::mutex loopMu;
  std::condition_variable loopCv;
  dev_t mountDev = 0;

  std::mutex mu;
  std::unordered_map<uint64_t, NodeRef> nodes;
  std::map<std::pair<dev_t, ino_t>, uint64_t> byInode;
  uint64_t nextNode = 2;
  // Records the layer wrote for placeholders it made that no node holds yet,
  // with the file's change time after the write: the first lookup takes the
  // record from here instead of reading it back, unless the file changed
  // since (or the inode now belongs to another file). Whoever writes a
  // record of a file without a node drops its entry.
  struct Fresh {
    timespec ctime{};
    off_t size = 0;
    Record rec;
  };
  std::map<std::pair<dev_t, ino_t>, Fresh> fresh;

  bool connected = false;
  ConnectionKey key = 0;
  void* context = nullptr;
  std::vector<CallbackRegistration> table;
  int activeCallbacks = 0;
  std::condition_variable callbacksCv;

  std::unordered_map<RequestKey, OpRef> ops;
  // Fetches whose asked-for range is on disk while their provider may still
  // hand over more of the file (an appliance that only serves whole files):
  // the rest is taken until the file is whole or the time is up.
  struct Settled {
    NodeRef node;
    SteadyClock::time_point until;
  };
  std::unordered_map<RequestKey, Settled> settled;
  std::unordered_map<uint64_t, WaiterRef> waiters;
  uint64_t nextWaiter = 1;
  RequestKey nextRequest = 1;

  std::deque<Change> changes;
  bool overflowed = false;
  std::condition_variable changesCv;

  bool stopping = false;
  std::condition_variable watchCv;
  std::thread watchdog;
  std::deque<std::function<void()>> invalidations;
  std::condition_variable invalCv;
  std::thread invalidator;

  // Helpers (mount_linux.cpp).
  NodeRef node(uint64_t id);                  // under mu
  const std::optional<Record>& record(Node& n);  // under mu; loads it
  Error persist(Node& n);                     // under mu
  std::string mountPath(const Node& n) const;  // full mount path of a node
  std::string backingPath(const Node& n) const { return "/proc/self/fd/" + std::to_string(n.fd); }
  Callback callbackFor(CallbackType t) const;  // under mu
  // The cancel callback's arguments for a fetch nobody needs any more.
  std::pair<CallbackInfo, CallbackParameters> cancelFor(const Op& op) const;  // under mu
  // Calls cb unless its provider has disconnected meanwhile (not under mu).
  void invoke(const Callback& cb, const CallbackInfo& info, const CallbackParameters& p);
  // Clears the table, fails every parked request with EHOSTDOWN and waits
  // for callbacks still running (not under mu).
  void disconnect();
  void queueChange(ChangeAction a, std::string path);  // under mu
  void queueInvalidation(std::function<void()> fn);
  // Ends the waiters in list with err (or 0), outside the lock; each
  // waiter is taken from the table under the lock first.
  void finish(std::vector<std::pair<WaiterRef, int>>& done);
  // Drops op and answers every waiter on it with err; collects them in done.
  void failOp(OpRef op, int err, std::vector<std::pair<WaiterRef, int>>& done);  // under mu
  // Data waiters of node whose range is now on disk.
  void collectReady(Node& n, std::vector<std::pair<WaiterRef, int>>& done);  // under mu
  bool isPartialFile(Node& n);  // under mu
  void rememberFresh(const struct stat& st, Record r);  // under mu
  // A new node's record from fresh when st shows the file unchanged.
  void takeFresh(Node& n, const struct stat& st);  // under mu
};
using MountRef = std::shared_ptr<Mount>;

// The process's mounts, by root and by connection key.
MountRef MountForRoot(const std::string& root);
MountRef MountForKey(ConnectionKey key);
MountRef MountForInode(dev_t dev, ino_t ino, NodeRef& node);
MountRef MountForPath(const std::string& path, std::string& backing, std::string* store = nullptr);
// Mounts root (clearing a stale mount first) unless it is mounted already.
Result<MountRef> EnsureMounted(const std::string& root, const std::string& store);
void ForgetMount(const MountRef& m);
// Registers a root with its store so paths below it can be found unmounted.
void RememberRoot(const std::string& root, const std::string& store);
std::string StoreForRoot(const std::string& root);

// Set on the file system's own threads (callbacks run there).
extern thread_local bool OnFuseThread;

// The FUSE operations table (cfapi_linux.cpp).
const fuse_lowlevel_ops& Operations();

}  // namespace quelt::drive::cfapi::linuxfs
