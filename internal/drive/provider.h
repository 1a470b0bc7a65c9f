// The shared folders' provider: it connects the sync root to the on-demand
// files layer and answers the layer's callbacks from tasks of its own, so no
// file-system thread ever waits on the appliance. The supervisor decides
// whether it runs at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/location.h"
#include "internal/drive/recent.h"
#include "internal/phone/drive.h"
#include "internal/phone/features.h"

namespace quelt::drive {

// What the layer's callback handed to a task.
struct Request {
  cfapi::ConnectionKey key = 0;
  cfapi::TransferKey transfer = 0;
  cfapi::RequestKey id = 0;
  Location at;
  std::string path;  // the full local path as the layer gave it
  int64_t size = 0;  // the file size the layer knows
  std::string identity;
};

// The status the layer is told for an error of the appliance.
int32_t statusFor(const Error& err);

// The range to fetch for a read of length bytes at offset of a file of size
// bytes: 4 KiB aligned, clamped to the end of the file; length 0 when there
// is nothing to fetch.
cfapi::Range alignFetch(int64_t offset, int64_t length, int64_t size);

// How a listing of total placeholders is handed over: batches of at most
// `most`, the last one flagged; an empty folder is one empty last batch.
struct Batch {
  size_t first = 0, count = 0;
  bool last = false;
};
std::vector<Batch> splitBatches(size_t total, size_t most = 512);

// A listed entry's metadata; nowFileTime stands in for a time the appliance
// did not give.
cfapi::FsMetadata entryMetadata(int64_t nowFileTime, const phone::DriveEntry& e);
std::vector<phone::DriveEntry> withoutSystemFiles(std::vector<phone::DriveEntry> entries);
// The first entry of each name; a second one could only overwrite the first
// one's placeholder with another file's size and version. log may be empty.
std::vector<phone::DriveEntry> withoutDuplicates(std::vector<phone::DriveEntry> entries, const Location& folder,
                                                 const LogFunc& log);
// The placeholders for the entries of folder path of share; links and names
// that cannot be files here are left out. log may be empty.
std::vector<cfapi::PlaceholderCreateInfo> buildBatch(const std::vector<phone::DriveEntry>& entries,
                                                     const std::string& share, const std::string& path,
                                                     int64_t nowFileTime, const LogFunc& log);

// A local file's size and last-write time when its write-back started.
struct LocalStamp {
  int64_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const LocalStamp&) const = default;
};
LocalStamp stampOf(const FileInfo& info);
// The file open at fd still has the stamp.
bool handleStillHolds(int fd, const LocalStamp& stamp);

// Locations waiting to be written back, each with the moment it may go.
// Every event pushes a location's moment back by the settle delay; parents
// go before their children. Safe from any thread.
class WriteQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSettle{2};

  // now may be empty (the steady clock).
  explicit WriteQueue(std::function<Clock::time_point()> now = {});

  // Due a settle delay from now, replacing an earlier due time; the root and
  // share folders are ignored (false).
  bool enqueue(const Location& at);
  // Due at `due`, without a wake-up: a failed write-back waiting its turn.
  void retryAt(const Location& at, Clock::time_point due);
  // Removes and returns the due location with the fewest segments whose
  // ancestors are not pending.
  std::optional<Location> take();
  bool folderQueued(const Location& at) const;
  // Carries pending entries at or below from along a rename to to.
  void move(const Location& from, const Location& to);
  // Waits up to d for a wake-up (true) or the end of ctx.
  bool waitWake(const Context& ctx, std::chrono::milliseconds d);
  std::map<Location, Clock::time_point> pending() const;
  // The earliest due time, if anything is pending.
  std::optional<Clock::time_point> nextDue() const;

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  bool folderQueuedLocked(const Location& at) const;

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<Location, Clock::time_point> pending_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class conflictBook;

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  using Clock = std::chrono::steady_clock;

  // A stopped provider for the sync root at root; log may be empty.
  static std::shared_ptr<Provider> New(std::string root, std::shared_ptr<phone::DriveRemote> remote, LogFunc log);
  ~Provider();

  // Registers and connects the sync root and starts the provider's own
  // tasks under a context derived from ctx. "the drive is already running"
  // when it runs.
  Error Start(const Context& ctx);
  // Disconnects; tasks end at their next check and hydrations in flight are
  // cancelled. Does not wait for them and does not unregister.
  void Stop();
  bool Running() const;
  // "FETCH_DATA=%d CANCEL_FETCH_DATA=%d FETCH_PLACEHOLDERS=%d CLOSE_COMPLETION=%d DELETE=%d RENAME=%d"
  std::string Tally() const;
  const std::string& Root() const { return root_; }

  void SetVerbose(bool on) { verbose_ = on; }
  // Set by the shell; called once when a share becomes full.
  void SetFullAlert(std::function<void(const std::string& share)> fn);
  // Set by the shell; called when a conflict copy is saved.
  void SetConflictAlert(std::function<void(const std::string& edited, const std::string& copy)> fn);

  // The clock of the re-population sweep; tests move it.
  void SetClock(std::function<Clock::time_point()> now);

 private:
  friend struct ProviderProbe;  // tests drive the sweep and look inside
  class Pool;
  Provider(std::string root, std::shared_ptr<phone::DriveRemote> remote, LogFunc log);

  struct Connection {
    cfapi::ConnectionKey key = 0;
    Context ctx;
    bool running = false;
  };
  // The tasks call it first and give up when the provider no longer runs.
  Connection connection() const;
  // Runs fn in a task of its own.
  void go(std::function<void()> fn);
  Clock::time_point now() const;
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void tracef(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

  // Callbacks (on the layer's threads; they only count, note and start tasks).
  static std::vector<cfapi::CallbackRegistration> callbackTable();
  bool begin(const cfapi::CallbackInfo& info, Request& req) const;
  void onFetchData(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p);
  void onCancelFetchData(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p);
  void onFetchPlaceholders(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p);
  void onFileCloseCompletion(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p);
  void onDelete(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p);
  void onRename(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p);

  // Population (population.cpp).
  void fetchShares(const Request& req);
  void fetchPlaceholders(const Request& req);
  Result<std::vector<cfapi::PlaceholderCreateInfo>> shareEntries(const Context& ctx);
  void enumerated(const Location& at);
  void forget(const Location& at);
  void sweepPopulated(Context ctx);
  void repopulateStale();
  void repopulate(const Location& at);
  void reviveStale(const Context& ctx, const Location& folder);
  bool fullyPopulated(const Location& at) const;
  // After a folder listing: the local folder is brought in line with it;
  // entries are those the listing found already placed.
  void catchUp(const Context& ctx, const Location& folder, const std::vector<std::string>& names,
               const std::vector<phone::DriveEntry>& entries);
  void refreshChanged(const Context& ctx, const Location& folder, const std::vector<phone::DriveEntry>& entries);
  // Removing what the appliance no longer has.
  void reconcile(const Context& ctx, const Location& folder, const std::vector<std::string>& names);
  // Lets the parent of at be listed afresh at its next look.
  void relist(const Location& at);

  // Hydration (hydration.cpp).
  void fetchData(const Request& req, int64_t offset, int64_t length);
  void hydrateWhole(const Context& ctx, const Request& req, int64_t offset, int64_t length,
                    const std::optional<phone::DriveVersion>& base);
  // A read refused because the file changed: its folder is listed afresh.
  void changed(const Request& req, const Error& err);
  void transfer(phone::RelayStream& stream, int64_t first, int64_t length, Clock::time_point start,
                const Request& req);
  void report(const Request& req, int64_t offset, int64_t length, int32_t status);
  // The layer or Stop called the read off.
  bool cancelled(const Request& req);
  void failed(const Request& req, const std::string& message);

  // ---- Write queue and write-back: operations (writequeue.cpp, watch.cpp, writeback.cpp, delta.cpp).
  // Queues at for write-back (any thread).
  void enqueue(const Location& at);
  // The drain task: writes back what falls due, one location at a time.
  void drainLoop(Context ctx);
  void drain(const Context& ctx);
  // The pending list kept beside the stored tree, so a restart finds what
  // was not sent yet.
  std::string pendingFile() const;
  void persistPending();
  void restorePending();
  void noteFull(const Location& at);
  void noteRoom(const Location& at);

  // The layer's change feed turned into queue entries (watch.cpp).
  void watchLocal(Context ctx);
  void offerChange(const std::string& path);

  // One location to the appliance (writeback.cpp).
  struct SentRecord {
    LocalStamp stamp;
    std::optional<phone::DriveVersion> written;
  };
  struct Sent {
    bool whole = false;
    std::optional<phone::DriveVersion> written;
  };
  Error writeBack(const Context& ctx, const Location& at);
  Error writeBackFolder(const Context& ctx, const Location& at, const std::string& path);
  Result<Sent> send(const Context& ctx, const Location& at, int fd, int64_t size,
                    const std::optional<phone::DriveVersion>& base, bool placeholder);
  // done false: send it whole.
  Result<Sent> sendDelta(const Context& ctx, const Location& at, int fd, int64_t size,
                         const std::optional<phone::DriveVersion>& base, bool& done);
  // After a refusal that says the appliance already has something there:
  // its version when that holds exactly the bytes of fd.
  std::optional<phone::DriveVersion> alreadyThere(const Context& ctx, const Location& at, int fd, int64_t size);
  Error finishSent(const Context& ctx, const Location& at, const std::string& path, const LocalStamp& stamp,
                   const std::optional<phone::DriveVersion>& written, bool placeholder);
  void recordSent(const Location& at, const std::string& path, const std::optional<phone::DriveVersion>& written);
  std::optional<SentRecord> sentUnmarked(const Location& at);
  void forgetUnmarked(const Location& at);
  Error markSynced(const Context& ctx, const cfapi::LocalFile& f, const Location& at,
                   std::optional<phone::DriveVersion> written, bool placeholder);
  void offerMissingParent(const Location& at, const Error& err);
  void refreshIdentity(const Context& ctx, const Location& at);

  // ---- Deletes, renames and conflicts: operations (moves.cpp, conflicts.cpp).
 public:
  // Settles a conflicting upload of at: file (open, positioned anywhere) goes
  // up beside it under a conflict name, the user is told, and at becomes the
  // appliance's version again once nothing uses it. stamp is the file's when
  // the upload started; conflict the appliance's refusal. Errors wrap
  // conflict or ErrNotRestored.
  Error keepBoth(const Context& ctx, const Location& at, cfapi::LocalFile file, const LocalStamp& stamp,
                 const Error& conflict);
  // Turns at back into the appliance's version (current; none: keeps the
  // local bytes in sync) when it still holds stamp and nobody uses it.
  Error restoreAfterConflict(const Location& at, const LocalStamp& stamp, const Location& copy,
                             const std::optional<phone::DriveVersion>& current);
  // The conflicts waiting to be restored; touch on every local event.
  conflictBook& conflicts();
  // The version a document had when an application moved it aside to save
  // over it.
  std::pair<phone::DriveVersion, bool> replacedVersion(const Location& at);
  // Deleted on the appliance by this provider, or being deleted here by the
  // user, in the last ten seconds.
  const recent& removedRecently() const { return removed_; }
  const recent& deletingRecently() const { return deleting_; }

 private:
  void deleteEntry(const std::string& kind, const Request& req);
  int32_t removeRemote(const Context& ctx, const Location& at, const std::string& kind);
  void ackDelete(const Request& req, int32_t status);
  void renameEntry(const std::string& target, const std::string& kind, const Request& req);
  void ackRename(const Request& req, int32_t status);
  void noteConflict(const Location& at, const Location& copy);
  void rememberReplaced(const Location& at, const std::string& localPath);
  void dropReplaced(const Location& at);

  // ---- Adoption, reconciliation and repair: operations (adoption.cpp, reconcile.cpp, repair.cpp).
 public:
  // Set by the shell; called when a damaged file was moved aside (its
  // location and where it went).
  void SetRepairAlert(std::function<void(const std::string& file, const std::string& movedTo)> fn);
  // Walks the local tree for what the appliance has not been sent; runs at
  // start-up, and again when asked while it runs.
  void adoptSoon(const std::string& reason);

 private:
  // An entry of a local folder, read from the stored tree without opening it.
  struct LocalEntry {
    std::string name;
    bool isDir = false;
    bool isLink = false;
    bool isOther = false;  // a device file, socket or pipe
  };
  static Result<std::vector<LocalEntry>> localEntries(const std::string& folder);
  static Location childOf(const Location& folder, const std::string& name);
  enum class Verdict { Leave = 0, Queue = 1, Descend = 2 };
  void sweep();
  int adoptUnder(const Context& ctx, const Location& at);
  Verdict adoptProbe(const Location& at, const std::string& path, const LocalEntry& e);
  void offerContents(const Location& at, const std::string& path);
  // What the appliance no longer lists goes, unless something in it is unsent.
  void reap(const Location& at, const std::string& path);
  bool disposable(const std::string& path) const;
  bool reapingOurs(const Location& at) const;
  // Why a placeholder file cannot be trusted any more; empty when it can.
  std::string damageOf(const Location& at, const cfapi::LocalFile& f, const cfapi::PlaceholderInfo& info) const;
  // Sets a damaged entry aside (or removes it when nothing of it is on disk)
  // so the appliance's version is placed again.
  void repairCorrupt(const Location& at, const std::string& path, bool isDir, const std::string& why);
  Result<std::string> quarantineFor(const Location& at) const;

  const std::string root_;
  const std::shared_ptr<phone::DriveRemote> remote_;
  const LogFunc log_;
  std::atomic<bool> verbose_{false};

  mutable std::mutex mu_;  // guards key_, running_, cancel_, ctx_
  cfapi::ConnectionKey key_ = 0;
  bool running_ = false;
  bool starting_ = false;
  CancelFunc cancel_;
  Context ctx_;

  std::mutex fetchesMu_;
  std::map<cfapi::TransferKey, CancelFunc> fetches_;
  std::atomic<bool> wholeFileOnly_{false};

  std::mutex populatedMu_;
  std::map<Location, Clock::time_point> populated_;

  mutable std::mutex alertsMu_;
  std::function<void(const std::string&)> fullAlert_;
  std::function<void(const std::string&, const std::string&)> conflictAlert_;
  std::function<Clock::time_point()> now_;

  struct Counts {
    std::atomic<int64_t> fetchData{0}, cancelFetchData{0}, fetchPlaceholders{0}, closeCompletion{0}, deleted{0},
        renamed{0};
  } counts_;

  // ---- Write queue and write-back: state.
  WriteQueue queue_{[this] { return now(); }};
  std::mutex writeMu_;  // guards unmarked_, full_, inFlight_, persisted_
  std::map<Location, SentRecord> unmarked_;
  std::set<std::string> full_;
  std::optional<Location> inFlight_;  // taken from the queue, not finished
  std::set<Location> persisted_;      // what the pending file holds
  std::mutex persistMu_;              // one writer of the pending file at a time
  std::atomic<bool> noDelta_{false};

  // ---- Deletes, renames and conflicts: state.
  recent removed_{std::chrono::seconds(10), [this] { return now(); }};
  recent deleting_{std::chrono::seconds(10), [this] { return now(); }};
  std::once_flag bookOnce_;  // makes book_ and machine_
  std::string machine_;
  std::unique_ptr<conflictBook> book_;
  std::mutex replacedMu_;
  std::map<Location, phone::DriveVersion> replaced_;

  // ---- Adoption, reconciliation and repair: state.
  std::atomic<bool> adopting_{false}, adoptPending_{false};
  std::mutex adoptMu_;  // guards adoptReason_
  std::string adoptReason_;
  mutable std::mutex reapingMu_;
  std::multiset<Location> reaping_;
  std::function<void(const std::string&, const std::string&)> repairAlert_;  // under alertsMu_

  // Last, so its threads are joined before anything they use goes.
  std::unique_ptr<Pool> pool_;
};

// Watches the account's entitlement and runs the provider while it holds.
class Supervisor {
 public:
  // What the supervisor asks the appliance for.
  using FeaturesFunc = std::function<phone::Features(const Context&)>;

  // Fails when this system cannot run the shared folders (no FUSE, no home).
  static Result<std::shared_ptr<Supervisor>> New(FeaturesFunc features, std::shared_ptr<phone::DriveRemote> remote,
                                                 LogFunc log);
  // Reconciles at once, then every period (five minutes) or on Wake, until
  // ctx ends; then stops the provider (the registration stays).
  void Run(const Context& ctx);
  // Reconcile now: the settings were saved, someone signed in, the account
  // changed.
  void Wake();

  const std::string& Root() const;
  bool Running() const;
  void Stop();
  std::string Tally() const;
  void SetVerbose(bool on);
  Provider& provider() { return *provider_; }

 private:
  Supervisor() = default;
  void reconcile(const Context& ctx);

  FeaturesFunc features_;
  LogFunc log_;
  std::shared_ptr<Provider> provider_;
  std::string root_;
  std::atomic<bool> verbose_{false};
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ = false;
};

}  // namespace quelt::drive
