// The provider's life: registration and connection, the callback table, and
// the tasks the callbacks hand their work to. Callbacks run on the layer's
// threads and return at once; the work happens on the provider's own pool.
#include "internal/drive/provider.h"

#include <cstdarg>
#include <deque>
#include <thread>

#include "internal/drive/conflicts.h"
#include "internal/drive/syncroot.h"

namespace quelt::drive {

namespace {

// More tasks than this wait their turn; `find` over a large tree asks for
// thousands of listings, and one thread each would not help the appliance.
constexpr size_t kMaxWorkers = 64;
// The full path is needed because begin joins it to the volume name to find the entry. Blocking
// self hydration keeps this process's own reads from calling back into the provider for data.
constexpr uint32_t kConnectFlags = cfapi::kConnectFlagRequireFullFilePath | cfapi::kConnectFlagBlockSelfImplicitHydration;

// The provider the layer's callbacks serve: the callbacks carry no context.
std::mutex gPublishedMu;
// Weak, so that being published does not keep a provider alive.
std::weak_ptr<Provider> gPublished;

// The strong reference keeps the provider alive until the callback holding it returns. It is null
// once the provider is gone or unpublished.
std::shared_ptr<Provider> published() {
  std::lock_guard<std::mutex> l(gPublishedMu);
  return gPublished.lock();
}

void publish(const std::weak_ptr<Provider>& p) {
  std::lock_guard<std::mutex> l(gPublishedMu);
  gPublished = p;
}

// Clears the slot if it still names p.
void unpublish(const Provider* p) {
  std::lock_guard<std::mutex> l(gPublishedMu);
  // When called from the destructor the weak pointer has already expired, so an empty result is
  // cleared too. A slot that another live provider has since taken is left as it is.
  auto cur = gPublished.lock();
  if (!cur || cur.get() == p) gPublished.reset();
}

// Lets a volume name be joined to a path that starts with its own separator: "C:\" and "\Users\a"
// give "C:\Users\a", without a doubled backslash.
std::string trimSlash(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

}  // namespace

// Threads made as work arrives, up to kMaxWorkers, kept until the provider
// goes.
class Provider::Pool {
 public:
  ~Pool() { shutdown(); }

  // After shutdown has begun, new tasks are dropped without a word.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    // A thread is added only when tasks outnumber idle workers: with two idle, the third queued
    // task starts one. A worker that was woken but has not yet retaken the lock still counts as
    // idle, which is right because its task is still in the queue.
    if (queue_.size() > idle_ && threads_.size() < kMaxWorkers) threads_.emplace_back([this] { loop(); });
    cv_.notify_one();
  }

  // Drops what has not started and waits for what has.
  void shutdown() {
    // The threads are taken out and joined without the lock, since each needs it to see stopping_
    // and leave. A second call finds none to join. It must not run on a pool thread, which cannot
    // join itself.
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      ++idle_;
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // Tasks run unlocked, so they can post further tasks and other workers can carry on.
      l.unlock();
      fn();
      // Destroys whatever the task captured while the lock is still free.
      fn = nullptr;
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The first match decides, and an error of no known kind becomes the general failure status. The
// layer passes the status on to the program that is waiting.
int32_t statusFor(const Error& err) {
  if (!err) return cfapi::kStatusSuccess;
  if (Is(err, phone::ErrDriveDenied)) return cfapi::kStatusCloudFileAccessDenied;
  if (Is(err, phone::ErrDriveNotFound)) return cfapi::kStatusObjectNameNotFound;
  if (Is(err, phone::ErrDriveUnavailable)) return cfapi::kStatusCloudFileNetworkUnavailable;
  if (Is(err, ErrCanceled)) return cfapi::kStatusCloudFileRequestAborted;
  if (Is(err, ErrDeadlineExceeded)) return cfapi::kStatusCloudFileRequestTimeout;
  return cfapi::kStatusCloudFileUnsuccessful;
}

// Providers must be owned by a shared_ptr, because Start publishes weak_from_this() and callbacks
// lock it.
std::shared_ptr<Provider> Provider::New(std::string root, std::shared_ptr<phone::DriveRemote> remote, LogFunc log) {
  return std::shared_ptr<Provider>(new Provider(std::move(root), std::move(remote), std::move(log)));
}

// An empty log function is replaced by one that does nothing, so logf and tracef can call log_
// unchecked.
Provider::Provider(std::string root, std::shared_ptr<phone::DriveRemote> remote, LogFunc log)
    : root_(std::move(root)),
      remote_(std::move(remote)),
      log_(log ? std::move(log) : LogFunc([](std::string_view) {})),
      pool_(std::make_unique<Pool>()) {}

// Pool tasks hold a bare this, so they must be finished before any member goes. Stop comes first
// because it cancels the contexts that long-running tasks wait on; without it the join could last
// forever.
Provider::~Provider() {
  Stop();
  pool_->shutdown();
}

void Provider::logf(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  log_(s);
}

void Provider::tracef(const char* fmt, ...) const {
  // Skips only the formatting; arguments such as describe() are evaluated by the caller either
  // way.
  if (!verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  log_(s);
}

void Provider::go(std::function<void()> fn) { pool_->post(std::move(fn)); }

void Provider::SetFullAlert(std::function<void(const std::string& share)> fn) {
  std::lock_guard<std::mutex> l(alertsMu_);
  fullAlert_ = std::move(fn);
}

void Provider::SetConflictAlert(std::function<void(const std::string& edited, const std::string& copy)> fn) {
  std::lock_guard<std::mutex> l(alertsMu_);
  conflictAlert_ = std::move(fn);
}

// Replaces the clock that ages the listing notes. An empty function brings back the real one. It
// shares alertsMu_ with the alerts.
void Provider::SetClock(std::function<Clock::time_point()> now) {
  std::lock_guard<std::mutex> l(alertsMu_);
  now_ = std::move(now);
}

// The function is copied under the lock and called outside it, so a supplied clock may itself call
// the setters without deadlock.
Provider::Clock::time_point Provider::now() const {
  std::function<Clock::time_point()> fn;
  {
    std::lock_guard<std::mutex> l(alertsMu_);
    fn = now_;
  }
  return fn ? fn() : Clock::now();
}

bool Provider::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

// Key, context and running flag are copied under one lock, so they belong to the same connection.
// The copy can go out of date, so long tasks take a new one.
Provider::Connection Provider::connection() const {
  std::lock_guard<std::mutex> l(mu_);
  return Connection{key_, ctx_, running_};
}

std::string Provider::Tally() const {
  return Format("FETCH_DATA=%lld CANCEL_FETCH_DATA=%lld FETCH_PLACEHOLDERS=%lld CLOSE_COMPLETION=%lld DELETE=%lld "
                "RENAME=%lld",
                static_cast<long long>(counts_.fetchData.load()), static_cast<long long>(counts_.cancelFetchData.load()),
                static_cast<long long>(counts_.fetchPlaceholders.load()),
                static_cast<long long>(counts_.closeCompletion.load()), static_cast<long long>(counts_.deleted.load()),
                static_cast<long long>(counts_.renamed.load()));
}

// Registering and connecting happen without the lock. starting_ holds the place meanwhile, so a
// second Start fails at once; every way out must clear it again.
Error Provider::Start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_ || starting_) return Error::New("the drive is already running");
    starting_ = true;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> l(mu_);
    starting_ = false;
  };
  tracef("drive: registering the sync root at %s", root_.c_str());
  if (Error err = Register(root_)) {
    logf("drive: %s", err.c_str());
    // This one error is logged and start-up goes on; any other failure to register ends it.
    if (!Is(err, ErrRegisteredPlain)) {
      done();
      return err;
    }
  }
  tracef("drive: registered");
  // Built once and shared by all providers in the process. That works because the entries look up
  // the published provider at call time instead of holding this.
  static const std::vector<cfapi::CallbackRegistration> table = callbackTable();
  // Must come before connecting, since callbacks can arrive before ConnectSyncRoot returns and
  // would find nobody to serve them.
  publish(weak_from_this());
  tracef("drive: connecting, with %zu callbacks registered", table.size());
  auto [key, err] = cfapi::ConnectSyncRoot(root_, table, nullptr, kConnectFlags);
  if (err) {
    unpublish(this);
    done();
    return err;
  }
  Context pctx;
  {
    std::lock_guard<std::mutex> l(mu_);
    key_ = key;
    running_ = true;
    starting_ = false;
    // A child of the caller's context, so the work ends when either the caller cancels or Stop
    // does.
    auto [c, cancel] = Context::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    pctx = c;
  }
  tracef("drive: connected, key %lld", static_cast<long long>(key));
  // The root keeps the listing of an earlier run; listed afresh, it finds
  // new shares and offers the folders that run listed for a fresh look.
  repopulate(Location{});
  // The tasks get this connection's own context by value, so they end with it even if a later
  // Start has replaced ctx_.
  go([this, pctx] { drainLoop(pctx); });
  go([this, pctx] { watchLocal(pctx); });
  go([this, pctx] { sweepPopulated(pctx); });
  adoptSoon("at startup");
  logf("drive: serving %s", root_.c_str());
  return {};
}

// Does nothing unless running, so the destructor can call it after an explicit Stop. Running is
// cleared and the cancel function taken under one lock, so of two concurrent calls only one goes
// on to disconnect.
void Provider::Stop() {
  CancelFunc cancel;
  cfapi::ConnectionKey key = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) return;
    running_ = false;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    key = key_;
  }
  if (cancel) cancel();
  std::map<cfapi::TransferKey, CancelFunc> fetches;
  {
    std::lock_guard<std::mutex> l(fetchesMu_);
    // Emptying the map under the lock means onCancelFetchData can no longer find these entries, so
    // no fetch is cancelled from both places. The calls themselves are made unlocked.
    fetches.swap(fetches_);
  }
  for (auto& [k, c] : fetches) c();
  if (Error err = cfapi::DisconnectSyncRoot(key)) logf("drive: disconnecting: %s", err.c_str());
  unpublish(this);
  logf("drive: stopped");
}

std::vector<cfapi::CallbackRegistration> Provider::callbackTable() {
  using T = cfapi::CallbackType;
  using Handler = void (Provider::*)(const cfapi::CallbackInfo&, const cfapi::CallbackParameters&);
  auto entry = [](T type, Handler h) {
    // The provider is looked up on each call and held for its duration. With none published, the
    // callback returns without doing anything.
    return cfapi::CallbackRegistration{type, [h](const cfapi::CallbackInfo& i, const cfapi::CallbackParameters& p) {
                                         if (auto provider = published()) ((*provider).*h)(i, p);
                                       }};
  };
  return {
      entry(T::FetchData, &Provider::onFetchData),
      entry(T::CancelFetchData, &Provider::onCancelFetchData),
      entry(T::FetchPlaceholders, &Provider::onFetchPlaceholders),
      entry(T::NotifyFileCloseCompletion, &Provider::onFileCloseCompletion),
      entry(T::NotifyDelete, &Provider::onDelete),
      entry(T::NotifyRename, &Provider::onRename),
  };
}

// Copies what a task needs out of the layer's structures, which are valid only during the
// callback. When the path lies outside the root it returns false, and the handlers then drop the
// callback before counting it.
bool Provider::begin(const cfapi::CallbackInfo& info, Request& req) const {
  std::string volume = trimSlash(info.volumeDosName);
  std::string full = volume + info.normalizedPath;
  tracef("cb path \"%s\" + \"%s\"", volume.c_str(), info.normalizedPath.c_str());
  auto [at, err] = Locate(root_, full);
  if (err) {
    logf("drive: a callback arrived for \"%s\", which is not in the root", full.c_str());
    return false;
  }
  // These three are what an answer to the layer is addressed with; fetchPlaceholders also checks
  // the key against the current connection.
  req.key = info.connectionKey;
  req.transfer = info.transferKey;
  req.id = info.requestKey;
  req.at = std::move(at);
  req.path = std::move(full);
  req.size = info.fileSize;
  req.identity = info.fileIdentity;
  return true;
}

void Provider::onFetchData(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p) {
  Request req;
  if (!begin(info, req)) return;
  counts_.fetchData++;
  tracef("cb FETCH_DATA %s required %lld+%lld optional %lld+%lld", describe(req.at).c_str(),
         static_cast<long long>(p.requiredFileOffset), static_cast<long long>(p.requiredLength),
         static_cast<long long>(p.optionalFileOffset), static_cast<long long>(p.optionalLength));
  // Only the required range is handed on; the optional one appears in the trace alone.
  go([this, req = std::move(req), off = p.requiredFileOffset, len = p.requiredLength] { fetchData(req, off, len); });
}

void Provider::onCancelFetchData(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters&) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(fetchesMu_);
    auto it = fetches_.find(info.transferKey);
    // No entry under this transfer key means there is nothing to cancel here, for instance because
    // Stop has already taken the fetches. Such calls are not counted.
    if (it == fetches_.end()) return;
    cancel = std::move(it->second);
    fetches_.erase(it);
  }
  cancel();
  counts_.cancelFetchData++;
  tracef("cb CANCEL_FETCH_DATA transfer %lld", static_cast<long long>(info.transferKey));
}

void Provider::onFetchPlaceholders(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters&) {
  Request req;
  if (!begin(info, req)) return;
  counts_.fetchPlaceholders++;
  tracef("cb FETCH_PLACEHOLDERS %s", describe(req.at).c_str());
  go([this, req = std::move(req)] { fetchPlaceholders(req); });
}

void Provider::onFileCloseCompletion(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p) {
  Request req;
  if (!begin(info, req)) return;
  counts_.closeCompletion++;
  if (p.flags & cfapi::kCloseCompletionFlagDeleted) {
    tracef("cb CLOSE_COMPLETION %s (deleted, nothing to send)", describe(req.at).c_str());
    return;
  }
  tracef("cb CLOSE_COMPLETION %s", describe(req.at).c_str());
  // Called for each close not flagged as a deletion, without checking here whether the content
  // changed.
  enqueue(req.at);
}

void Provider::onDelete(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p) {
  Request req;
  if (!begin(info, req)) return;
  counts_.deleted++;
  const char* kind = (p.flags & cfapi::kDeleteFlagIsDirectory) ? "dir" : "file";
  tracef("cb DELETE %s (%s)", describe(req.at).c_str(), kind);
  go([this, req = std::move(req), kind = std::string(kind)] { deleteEntry(kind, req); });
}

void Provider::onRename(const cfapi::CallbackInfo& info, const cfapi::CallbackParameters& p) {
  Request req;
  if (!begin(info, req)) return;
  counts_.renamed++;
  std::string target = trimSlash(info.volumeDosName) + p.targetPath;
  // A target outside the root makes Locate fail, but the rename is still handed on. renameEntry
  // gets the full target path, not a location, so it can see a move out of the drive.
  auto [to, err] = Locate(root_, target);
  const char* kind = (p.flags & cfapi::kRenameFlagIsDirectory) ? "dir" : "file";
  tracef("cb RENAME %s to %s (%s)", describe(req.at).c_str(), err ? target.c_str() : describe(to).c_str(), kind);
  go([this, req = std::move(req), target = std::move(target), kind = std::string(kind)] {
    renameEntry(target, kind, req);
  });
}

}  // namespace quelt::drive
