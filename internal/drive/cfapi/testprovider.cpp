/*
 * Plays the remote side of a sync root from a local folder, for tests. Start registers and
 * connects the root; callbacks are then logged as events, and those that need an answer become
 * jobs for a pool of worker threads, which send file data, folder listings or acknowledgements.
 * One mutex guards the events, the errors and the job queue, and one condition variable wakes both
 * the workers and waitFor. Failed answers are collected as messages instead of being returned.
 */
#include "internal/drive/cfapi/testprovider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quelt::drive::cfapi::testing {

FolderProvider::FolderProvider(std::string remote, std::string root, Options options)
    : remote_(std::move(remote)), root_(std::move(root)), options_(options) {
  for (int i = 0; i < options_.workers; ++i) {
    threads_.emplace_back([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (true) {
        cv_.wait(l, [&] { return stopping_ || !work_.empty(); });
        // Reached with an empty queue only when stopping, so jobs queued before the stop are still
        // run before the worker leaves.
        if (work_.empty()) return;
        auto fn = std::move(work_.front());
        work_.pop_front();
        // Jobs run unlocked because they end in noteError, which takes the same mutex when there
        // is an error. It also lets other workers and callbacks proceed during a slow fetch.
        l.unlock();
        fn();
        l.lock();
      }
    });
  }
}

FolderProvider::~FolderProvider() {
  Stop();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex so that a worker that has just found nothing to do cannot miss the
    // wake-up and sleep through the join. Jobs still queued may run after the disconnect, using
    // the connection key they captured.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

Error FolderProvider::Start() {
  SyncRegistration reg{"Quelt", "1.0", "Quelt", ""};
  SyncPolicies pol;
  pol.population.primary = 2;
  pol.inSync = 0x100;
  if (auto err = RegisterSyncRoot(root_, reg, pol, kRegisterFlagUpdate)) return err;
  std::vector<CallbackRegistration> table;
  for (CallbackType t : {CallbackType::FetchData, CallbackType::CancelFetchData, CallbackType::FetchPlaceholders,
                         CallbackType::NotifyFileCloseCompletion, CallbackType::NotifyDelete, CallbackType::NotifyRename}) {
    // t is captured by value because the handler outlives this loop. It also holds this, so the
    // provider has to live as long as the connection.
    table.push_back({t, [this, t](const CallbackInfo& i, const CallbackParameters& p) { onCallback(t, i, p); }});
  }
  auto [key, err] = ConnectSyncRoot(root_, table, nullptr, kConnectFlagRequireFullFilePath);
  if (err) return err;
  key_ = key;
  return {};
}

void FolderProvider::Stop() {
  if (key_) (void)DisconnectSyncRoot(key_);
  // Clearing the key makes a second call do nothing, as when a test stops the provider and the
  // destructor then does so again.
  key_ = 0;
}

std::vector<FolderProvider::Event> FolderProvider::events() {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

FolderProvider::Event FolderProvider::first(CallbackType t) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.type == t; });
  // With no match the result is an event of type None, so callers check the type before using the
  // rest.
  return it == events_.end() ? Event{CallbackType::None, {}} : *it;
}

FolderProvider::Event FolderProvider::last(CallbackType t) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find_if(events_.rbegin(), events_.rend(), [&](const Event& e) { return e.type == t; });
  return it == events_.rend() ? Event{CallbackType::None, {}} : *it;
}

int FolderProvider::count(CallbackType t) {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.type == t; }));
}

bool FolderProvider::waitFor(CallbackType t, int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Counts from the start of the log, not from this call: if two such events have already arrived,
  // waiting for two returns at once. The result is false when the limit passes first.
  return cv_.wait_for(l, limit, [&] {
    return std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.type == t; }) >= n;
  });
}

std::vector<std::string> FolderProvider::answerErrors() {
  std::lock_guard<std::mutex> l(mu_);
  return errors_;
}

void FolderProvider::noteError(const Error& err) {
  if (!err) return;
  std::lock_guard<std::mutex> l(mu_);
  errors_.push_back(err.message());
}

void FolderProvider::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    work_.push_back(std::move(fn));
  }
  // Waking a single thread could pick a waitFor caller, which shares this condition variable, and
  // leave the job waiting.
  cv_.notify_all();
}

std::string FolderProvider::remotePath(const std::string& mountPath) const {
  // Swaps the root prefix for the remote folder: with root "/mnt/a" and remote "/srv", "/mnt/a/x"
  // becomes "/srv/x". The clamp matters because substr throws when the start lies past the end.
  return remote_ + mountPath.substr(std::min(root_.size(), mountPath.size()));
}

void FolderProvider::onCallback(CallbackType t, const CallbackInfo& info, const CallbackParameters& p) {
  // Decided before the event is seen: a test that turns the switch once it
  // sees the event then knows who answers.
  bool quiet = silent, quietListing = silentListing;
  {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({t, info.normalizedPath, p.requiredFileOffset, p.requiredLength, p.flags, p.targetPath,
                       info.transferKey, info.requestKey});
  }
  cv_.notify_all();
  ConnectionKey key = info.connectionKey;
  TransferKey transfer = info.transferKey;
  RequestKey request = info.requestKey;
  switch (t) {
    case CallbackType::FetchData:
      // Captured by value since the job runs on another thread, possibly after this callback has
      // returned and its references are gone.
      if (!quiet) post([this, info, p] { fetch(info, p); });
      break;
    case CallbackType::FetchPlaceholders:
      if (!quietListing) post([this, info] { list(info); });
      break;
    case CallbackType::NotifyDelete:
      post([this, key, transfer, request] {
        // deleteStatus is read when the job runs, not when the callback arrives, so a change made
        // in between affects the answer. renameStatus below works the same way.
        noteError(Ack(OperationType::AckDelete, key, transfer, request, deleteStatus));
      });
      break;
    case CallbackType::NotifyRename:
      post([this, key, transfer, request] {
        noteError(Ack(OperationType::AckRename, key, transfer, request, renameStatus));
      });
      break;
    // The other types are only logged. A cancel, for one, does not stop a fetch that is already
    // running.
    default:
      break;
  }
}

void FolderProvider::fetch(const CallbackInfo& info, const CallbackParameters& p) {
  if (options_.fetchDelay.count() > 0) std::this_thread::sleep_for(options_.fetchDelay);
  // A non-zero status fails the whole requested range without opening the file.
  if (int32_t status = fetchStatus) {
    noteError(TransferData(info.connectionKey, info.transferKey, info.requestKey, {}, p.requiredFileOffset,
                           p.requiredLength, status));
    return;
  }
  int fd = ::open(remotePath(info.normalizedPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    noteError(TransferData(info.connectionKey, info.transferKey, info.requestKey, {}, p.requiredFileOffset,
                           p.requiredLength, kStatusObjectNameNotFound));
    return;
  }
  std::string buf(1 << 20, '\0');
  int64_t at = p.requiredFileOffset;
  int64_t end = p.requiredFileOffset + p.requiredLength;
  while (at < end) {
    // Data goes out in pieces of at most 1 MiB: a request for 2.5 MiB takes three rounds if the
    // reads come back full. A short read only advances by what it returned.
    size_t want = static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n <= 0) {
      // Reaching the end of the file early is treated like a read error. Only the part from at
      // onwards is failed; pieces already sent are not reported again.
      noteError(TransferData(info.connectionKey, info.transferKey, info.requestKey, {}, at, end - at,
                             kStatusCloudFileUnsuccessful));
      break;
    }
    // Counted before the layer has it: the reader may finish before
    // TransferData returns.
    bytes_ += n;
    Error err = TransferData(info.connectionKey, info.transferKey, info.requestKey,
                             std::string_view(buf.data(), static_cast<size_t>(n)), at, n, 0);
    if (err) {
      // Taken back when the transfer is refused, so the total does not keep bytes that were not
      // accepted.
      bytes_ -= n;
      noteError(err);
      break;
    }
    at += n;
  }
  ::close(fd);
}

void FolderProvider::list(const CallbackInfo& info) {
  if (int32_t status = listingStatus) {
    std::vector<PlaceholderCreateInfo> none;
    auto r = TransferPlaceholders(info.connectionKey, info.transferKey, info.requestKey, none, 0, true, status);
    noteError(r.err);
    return;
  }
  std::string dir = remotePath(info.normalizedPath);
  std::vector<PlaceholderCreateInfo> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // stat follows symbolic links, so a dangling link, or an entry removed since it was read, is
      // left out of the listing.
      if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
      PlaceholderCreateInfo p;
      p.relativeFileName = name;
      // The modification time stands in for all four timestamps of the entry.
      int64_t t = FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      p.fsMetadata.basicInfo = {t, t, t, t, S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeNormal};
      // Only the owner's write bit counts: mode 0444 is listed as read-only, 0644 is not.
      if (!(st.st_mode & 0200)) p.fsMetadata.basicInfo.fileAttributes |= kAttributeReadOnly;
      p.fsMetadata.fileSize = S_ISDIR(st.st_mode) ? 0 : st.st_size;
      // Built from the path below the root, so "b.txt" in the folder "/a" gets "id:/a/b.txt". The
      // folder's path must be at least as long as the root, or substr throws.
      p.fileIdentity = "id:" + info.normalizedPath.substr(root_.size()) + "/" + name;
      p.flags = kPlaceholderCreateFlagMarkInSync;
      entries.push_back(std::move(p));
    }
    ::closedir(d);
  }
  // The whole folder goes out in a single call, so the total passed equals the number of entries.
  auto r = TransferPlaceholders(info.connectionKey, info.transferKey, info.requestKey, entries,
                                static_cast<int64_t>(entries.size()), true, 0);
  noteError(r.err);
}

}  // namespace quelt::drive::cfapi::testing
