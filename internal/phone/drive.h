// Shared folders on the appliance: the operations the on-demand files
// provider calls, behind an interface it can be tested against with a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/phone/session.h"
#include "internal/phone/stream.h"

namespace quelt::phone {

// Shared folders on the appliance.
struct DriveShare {
  std::string Name;
  std::string Comment;
};

struct DriveEntry {
  std::string Name;
  std::string Kind;  // "dir" for a folder
  int64_t Size = 0;
  int64_t MTime = 0;  // seconds since 1970-01-01 UTC
  bool ReadOnly = false;
  bool Stat = false;  // size and time are filled in
  std::string Version;
  bool IsDir() const { return Kind == "dir"; }
  Json ToJson() const;
};

// One state of a file on the appliance.
struct DriveVersion {
  int64_t MTime = 0;
  int64_t Size = 0;
  std::string Version;
  bool operator==(const DriveVersion&) const = default;
};

struct DriveBlocks {
  int64_t BlockSize = 0;
  int64_t Size = 0;
  std::vector<std::string> Hashes;
};

extern const Error ErrDriveDenied;         // "the appliance refused access to this file"
extern const Error ErrDriveNotFound;       // "this file is not on the share"
extern const Error ErrDriveExists;         // "something with that name is already there"
extern const Error ErrDriveNotEmpty;       // "this folder is not empty"
extern const Error ErrDriveNoSpace;        // "the share is full"
extern const Error ErrDriveConflict;       // "this file changed on the appliance since it was read"
extern const Error ErrDriveBusy;           // "the file is open elsewhere and cannot be replaced now"
extern const Error ErrDriveUnavailable;    // "shared folders are not available for this account"
extern const Error ErrDriveNoRanges;       // "the appliance does not serve byte ranges on downloads"
extern const Error ErrDriveNoBlocks;       // "the appliance does not describe files block by block"
extern const Error ErrDrivePatchRefused;   // "the appliance refused this patch"

// The detail a conflict carries: the appliance's version now, when it said.
struct DriveConflictDetail {
  std::optional<DriveVersion> Current;
};
// A conflict error (Is(err, ErrDriveConflict) holds) carrying current.
Error DriveConflict(std::optional<DriveVersion> current);
// For a conflict anywhere in err's chain: its current version (none when the
// appliance did not say) and true; anything else: none and false.
std::pair<std::optional<DriveVersion>, bool> DriveConflictCurrent(const Error& err);

// The Range header value for a read from offset of length bytes (negative:
// to the end); empty when the whole file is asked for.
std::string DriveRangeHeader(int64_t offset, int64_t length);
// The appliance's shared folders as the provider sees them. Paths are
// share-relative with "/"; refusals are the ErrDrive* conditions above.
class DriveRemote {
 public:
  virtual ~DriveRemote() = default;

  virtual Result<std::vector<DriveShare>> Shares(const Context& ctx) = 0;
  // Entries and whether the listing is only part of the folder.
  virtual Result<std::pair<std::vector<DriveEntry>, bool>> List(const Context& ctx, const std::string& share,
                                                                const std::string& path) = 0;
  virtual Result<DriveEntry> Stat(const Context& ctx, const std::string& share, const std::string& path) = 0;
  virtual Result<DriveBlocks> BlockHashes(const Context& ctx, const std::string& share, const std::string& path) = 0;
  // A whole file (offset <= 0, length < 0) or a range of it. With a base,
  // only while the file is still that version: otherwise ErrDriveConflict.
  virtual Result<RelayStream> Read(const Context& ctx, const std::string& share, const std::string& path,
                                   int64_t offset, int64_t length,
                                   const std::optional<DriveVersion>& base = std::nullopt) = 0;
  // Writes answer the new version, or none when the appliance did not say.
  virtual Result<std::optional<DriveVersion>> Create(const Context& ctx, const std::string& share,
                                                     const std::string& folder, const std::string& name,
                                                     BodyStream body) = 0;
  virtual Result<std::optional<DriveVersion>> Write(const Context& ctx, const std::string& share,
                                                    const std::string& folder, const std::string& name,
                                                    BodyStream body, const std::optional<DriveVersion>& base) = 0;
  virtual Result<std::optional<DriveVersion>> Patch(const Context& ctx, const std::string& share,
                                                    const std::string& folder, const std::string& name,
                                                    int64_t newSize, BodyStream delta,
                                                    const std::optional<DriveVersion>& base) = 0;
  virtual Error Mkdir(const Context& ctx, const std::string& share, const std::string& folder,
                      const std::string& name) = 0;
  virtual Error Rename(const Context& ctx, const std::string& share, const std::string& path,
                       const std::string& newName) = 0;
  virtual Error Delete(const Context& ctx, const std::string& share, const std::string& path,
                       const std::string& kind) = 0;
  virtual Error Move(const Context& ctx, const std::string& share, const std::string& path,
                     const std::string& toShare, const std::string& toPath, const std::string& kind, bool move) = 0;
};

// The appliance's files API over the session.
class Drive final : public DriveRemote {
 public:
  explicit Drive(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<std::vector<DriveShare>> Shares(const Context& ctx) override;
  Result<std::pair<std::vector<DriveEntry>, bool>> List(const Context& ctx, const std::string& share,
                                                        const std::string& path) override;
  Result<DriveEntry> Stat(const Context& ctx, const std::string& share, const std::string& path) override;
  Result<DriveBlocks> BlockHashes(const Context& ctx, const std::string& share, const std::string& path) override;
  Result<RelayStream> Read(const Context& ctx, const std::string& share, const std::string& path, int64_t offset,
                           int64_t length, const std::optional<DriveVersion>& base = std::nullopt) override;
  Result<std::optional<DriveVersion>> Create(const Context& ctx, const std::string& share, const std::string& folder,
                                             const std::string& name, BodyStream body) override;
  Result<std::optional<DriveVersion>> Write(const Context& ctx, const std::string& share, const std::string& folder,
                                            const std::string& name, BodyStream body,
                                            const std::optional<DriveVersion>& base) override;
  Result<std::optional<DriveVersion>> Patch(const Context& ctx, const std::string& share, const std::string& folder,
                                            const std::string& name, int64_t newSize, BodyStream delta,
                                            const std::optional<DriveVersion>& base) override;
  Error Mkdir(const Context& ctx, const std::string& share, const std::string& folder,
              const std::string& name) override;
  Error Rename(const Context& ctx, const std::string& share, const std::string& path,
               const std::string& newName) override;
  Error Delete(const Context& ctx, const std::string& share, const std::string& path,
               const std::string& kind) override;
  Error Move(const Context& ctx, const std::string& share, const std::string& path, const std::string& toShare,
             const std::string& toPath, const std::string& kind, bool move) override;

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace quelt::phone
