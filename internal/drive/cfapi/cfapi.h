// The on-demand files binding: placeholders that hold metadata and an
// identity but no data until read, folders listed on first look, deletes and
// renames that wait for the provider. Everything above it works through these
// functions with plain values; only the platform file knows how it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace quelt::drive::cfapi {

using ConnectionKey = int64_t;
using TransferKey = int64_t;
using RequestKey = int64_t;
using USN = int64_t;

// Completion statuses the provider hands back (NTSTATUS values).
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034);
constexpr int32_t kStatusCloudFileNetworkUnavailable = static_cast<int32_t>(0xC000CF11);
constexpr int32_t kStatusCloudFileUnsuccessful = static_cast<int32_t>(0xC000CF12);
constexpr int32_t kStatusCloudFileRequestAborted = static_cast<int32_t>(0xC000CF16);
constexpr int32_t kStatusCloudFileAccessDenied = static_cast<int32_t>(0xC000CF18);
constexpr int32_t kStatusCloudFileRequestTimeout = static_cast<int32_t>(0xC000CF1F);

// Results the binding reports (HRESULT values).
constexpr int32_t kResultAlreadyExists = static_cast<int32_t>(0x800700B7);
constexpr int32_t kResultInvalidName = static_cast<int32_t>(0x8007007B);
constexpr int32_t kResultProviderNotRunning = static_cast<int32_t>(0x8007016A);
constexpr int32_t kResultInvalidRequest = static_cast<int32_t>(0x8007017C);
constexpr int32_t kResultInUse = static_cast<int32_t>(0x80070020);
constexpr int32_t kResultNotPlaceholder = static_cast<int32_t>(0x80070178);

// Operation and callback types.
enum class OperationType : uint32_t {
  TransferData = 0,
  TransferPlaceholders = 4,
  AckDelete = 6,
  AckRename = 7,
};

enum class CallbackType : uint32_t {
  FetchData = 0,
  CancelFetchData = 2,
  FetchPlaceholders = 3,
  NotifyFileCloseCompletion = 6,
  NotifyDelete = 9,
  NotifyRename = 11,
  None = 0xFFFFFFFF,
};

// Flags, by the call that takes them.
constexpr uint32_t kRegisterFlagUpdate = 0x1;
constexpr uint32_t kConnectFlagRequireFullFilePath = 0x4;
constexpr uint32_t kConnectFlagBlockSelfImplicitHydration = 0x8;
constexpr uint32_t kPlaceholderCreateFlagMarkInSync = 0x2;
constexpr uint32_t kTransferPlaceholdersFlagDisableOnDemandPopulation = 0x2;
constexpr uint32_t kConvertFlagMarkInSync = 0x1;
constexpr uint32_t kUpdateFlagMarkInSync = 0x2;
constexpr uint32_t kUpdateFlagDehydrate = 0x4;
constexpr uint32_t kUpdateFlagEnableOnDemandPopulation = 0x8;
constexpr uint32_t kCloseCompletionFlagDeleted = 0x1;
constexpr uint32_t kDeleteFlagIsDirectory = 0x1;
constexpr uint32_t kRenameFlagIsDirectory = 0x1;

// Placeholder state bits.
constexpr uint32_t kStatePlaceholder = 0x1;
constexpr uint32_t kStateSyncRoot = 0x2;
constexpr uint32_t kStateInSync = 0x8;
constexpr uint32_t kStatePartial = 0x10;
constexpr uint32_t kStatePartiallyOnDisk = 0x20;
constexpr uint32_t kStateInvalid = 0xFFFFFFFF;

// File attributes.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

// The largest identity a placeholder holds.
constexpr size_t kMaxIdentity = 4096;

// A failed platform call: the call's name and the status it gave. The text
// is "%s: 0x%08X: %s" (call, status, the system's words for it).
struct CfError {
  std::string call;
  int32_t status = 0;
};
quelt::Error PlatformError(std::string call, int32_t status, std::string text);
// The CfError inside err, or nullptr.
const CfError* AsCfError(const quelt::Error& err);

struct FileBasicInfo {
  int64_t creationTime = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  uint32_t fileAttributes = 0;
};

struct FsMetadata {
  FileBasicInfo basicInfo;
  int64_t fileSize = 0;
};

struct PlaceholderCreateInfo {
  std::string relativeFileName;
  FsMetadata fsMetadata;
  std::string fileIdentity;
  uint32_t flags = 0;
  int32_t result = 0;  // per entry, set by TransferPlaceholders
  USN createUsn = 0;
};

struct SyncRegistration {
  std::string providerName;
  std::string providerVersion;
  std::string syncRootIdentity;
  std::string fileIdentity;
};

struct HydrationPolicy {
  uint16_t primary = 0;
  uint16_t modifier = 0;
};
struct PopulationPolicy {
  uint16_t primary = 0;
  uint16_t modifier = 0;
};
struct SyncPolicies {
  HydrationPolicy hydration;
  PopulationPolicy population;
  uint32_t inSync = 0;
  uint32_t hardLink = 0;
};

// What every callback is told. NormalizedPath is the full path below the
// mount; the volume name is empty.
struct CallbackInfo {
  ConnectionKey connectionKey = 0;
  void* callbackContext = nullptr;
  std::string volumeDosName;
  std::string normalizedPath;
  int64_t fileId = 0;
  int64_t fileSize = 0;
  std::string fileIdentity;
  TransferKey transferKey = 0;
  RequestKey requestKey = 0;
  uint32_t processId = 0;
};

// The parameters of a callback; which fields are set depends on its type.
struct CallbackParameters {
  int64_t requiredFileOffset = 0;  // FetchData
  int64_t requiredLength = 0;
  int64_t optionalFileOffset = 0;
  int64_t optionalLength = 0;
  uint32_t flags = 0;       // close completion, delete, rename, cancel
  std::string targetPath;   // rename: the full path of the new name
};

// Runs on a file-system thread and must return without waiting on anything
// slow; the answer is given later with TransferData, TransferPlaceholders or
// an acknowledgement, from any thread.
using Callback = std::function<void(const CallbackInfo&, const CallbackParameters&)>;

struct CallbackRegistration {
  CallbackType type = CallbackType::None;
  Callback callback;
};

// A file of the sync root opened without hydrating it and without asking the
// provider: the descriptor is on the stored file, path is the name the
// provider knows (below the root).
class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LocalFile(LocalFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LocalFile& operator=(LocalFile&& o) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

struct PlaceholderInfo {
  bool inSync = false;
  std::string identity;
};

// Change feed actions (the platform's directory-change numbers).
enum class ChangeAction : uint32_t { Added = 1, Removed = 2, Modified = 3, RenamedOldName = 4, RenamedNewName = 5 };
struct Change {
  ChangeAction action = ChangeAction::Added;
  std::string path;  // full path below the root
};

// Time limits and sizes of the layer. Defaults serve the product; tests
// shorten the limits.
struct LayerOptions {
  std::chrono::milliseconds fetchTimeout{60000};  // fetches and listings
  std::chrono::milliseconds ackTimeout{30000};    // delete and rename acknowledgements
  std::chrono::milliseconds failedRangeMemory{2000};
  int64_t fetchWidening = 8 << 20;
  size_t changeQueueLimit = 4096;
  // Where the sync root's stored tree lives; empty: $XDG_DATA_HOME/quelt/drive.
  std::string store;
};

// The folder that holds root's stored tree, identities and registration.
std::string StoreFor(const std::string& root);

// Sets the options for mounts made from now on.
void Configure(const LayerOptions& options);
LayerOptions CurrentOptions();

Error Available();
Error RegisterSyncRoot(const std::string& root, const SyncRegistration& registration, const SyncPolicies& policies,
                       uint32_t flags);
Error UnregisterSyncRoot(const std::string& root);
Result<ConnectionKey> ConnectSyncRoot(const std::string& root, const std::vector<CallbackRegistration>& table,
                                      void* callbackContext, uint32_t flags);
Error DisconnectSyncRoot(ConnectionKey key);

Error TransferData(ConnectionKey key, TransferKey transfer, RequestKey request, std::string_view data, int64_t offset,
                   int64_t length, int32_t completionStatus);
// Whether a data request still waits for its range: false once the range is
// on disk (whoever handed it over), or the request failed or was cancelled.
bool FetchPending(ConnectionKey key, RequestKey request);
// Fills each entry's result; returns the number of entries processed, also
// when the call fails.
Result<uint32_t> TransferPlaceholders(ConnectionKey key, TransferKey transfer, RequestKey request,
                                      std::vector<PlaceholderCreateInfo>& entries, int64_t totalCount, bool lastBatch,
                                      int32_t completionStatus);
Error Ack(OperationType type, ConnectionKey key, TransferKey transfer, RequestKey request, int32_t completionStatus);

Error UpdatePlaceholder(const LocalFile& file, const FsMetadata* metadata, std::string_view identity, uint32_t flags);
Error ConvertToPlaceholder(const LocalFile& file, std::string_view identity, uint32_t flags);
Result<uint32_t> PlaceholderState(const LocalFile& file);
Result<PlaceholderInfo> GetPlaceholderInfo(const LocalFile& file);

// Handles on files of a sync root, by their path below the mount; none of
// them hydrates or calls the provider. HandleFor opens for reading (and
// writing); OpenRaw opens the name only (folders too); ExclusiveHandleFor
// fails while the mount has the file open.
Result<LocalFile> HandleFor(const std::string& path, bool write);
Result<LocalFile> OpenRaw(const std::string& path);
Result<LocalFile> ExclusiveHandleFor(const std::string& path);

// Takes the stored entry of a mount path away without asking the provider
// and without hydrating it: RemoveRaw removes it with everything inside it,
// MoveRaw moves it to target, a path outside the mount whose folders are made
// (0700) as needed. The kernel forgets the name at once.
Error RemoveRaw(const std::string& path);
Error MoveRaw(const std::string& path, const std::string& target);

// Waits up to `wait` for changes made through the mount (the layer's own
// feed; inotify does not see them). overflowed is set when changes were
// dropped since the last read: the caller should sweep the whole tree.
Result<std::vector<Change>> ReadChanges(ConnectionKey key, std::chrono::milliseconds wait, bool& overflowed);

// Ends the mount of root (lazily, so open files do not hold it), waits for
// the file system's threads, and shows the empty read-only folder again.
Error Unmount(const std::string& root);

// The errno an application sees for a provider's completion status.
int ErrnoForStatus(int32_t status);

// Fetch widening: the range to ask the provider for when a reader needs
// [offset, offset+length) of a file of `size` bytes: at least `widening`
// bytes, 4 KiB aligned, clamped to the end of the file.
struct Range {
  int64_t offset = 0;
  int64_t length = 0;
};
Range WidenFetch(int64_t offset, int64_t length, int64_t size, int64_t widening);

// FILETIME and Unix time.
int64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
void UnixFromFileTime(int64_t fileTime, int64_t& seconds, int64_t& nanoseconds);

}  // namespace quelt::drive::cfapi
