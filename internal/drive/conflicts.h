// Keeping both sides of a conflict: the name of the copy that holds this
// machine's edit, the book of conflicted files waiting to become the
// appliance's version again, and how to tell that an editor still has a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/drive/location.h"
#include "internal/drive/provider.h"
#include "internal/phone/drive.h"

namespace quelt::drive {

// A conflicted file whose copy is saved but which is not the appliance's
// version here yet: it is tried again shortly.
extern const Error ErrNotRestored;  // "its version was saved as a copy, and the appliance's version could not be put back here yet"

// "Report (conflitto OFFICE-PC 2024-03-07 09.05).docx"; from attempt 2 on the
// attempt number goes before ")". At most 255 bytes, never splitting a UTF-8
// sequence. local is the local time the copy is made.
std::string conflictName(std::string_view name, std::string_view machine, const std::tm& local, int attempt);
// The label of host: up to the first ".", runs of anything but ASCII letters,
// digits, "-" and "_" as one "-", at most 32 bytes, "PC" when nothing is left.
std::string machineLabel(std::string_view host);
// The label of this computer.
std::string machineName();

// The appliance's version of at now, as a conflict error said it or asked
// afresh; none when the appliance no longer has the file.
Result<std::optional<phone::DriveVersion>> conflictCurrent(const Context& ctx, phone::DriveRemote& remote,
                                                           const Location& at, const Error& conflict);
// Uploads the file open as fd beside at under a free conflict name; the
// copy's location.
Result<Location> saveConflictCopy(const Context& ctx, phone::DriveRemote& remote, const Location& at, int fd,
                                  std::string_view machine, const std::tm& local);

// One conflicted location waiting to become the appliance's version again.
struct conflictCopy {
  LocalStamp stamp;
  Location copy;
  std::optional<phone::DriveVersion> current;
  std::chrono::system_clock::time_point lastSeen;
  bool told = false;
};

// Conflicted locations, kept in a file so that a restart finds them again.
// Safe from any thread.
class conflictBook {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kInUse{120};

  // Reads what file holds (empty: kept in memory only); an unreadable book
  // is logged through err and starts empty.
  explicit conflictBook(std::string file = {});
  const Error& loadError() const { return loadErr_; }

  // A zero lastSeen becomes now.
  void record(const Location& at, const LocalStamp& stamp, const Location& copy,
              const std::optional<phone::DriveVersion>& current, Time lastSeen);
  void touch(const Location& at);
  // How much longer at counts as in use; zero without a record.
  std::chrono::seconds stillBusy(const Location& at, Time now) const;
  // True once per record: the first time it is asked.
  bool tell(const Location& at);
  void forget(const Location& at);
  // The record of at when it was made for stamp; one made for another stamp
  // is dropped.
  std::optional<conflictCopy> pending(const Location& at, const LocalStamp& stamp);
  std::map<Location, conflictCopy> all() const;
  // The last failure to write the book, if any.
  Error saveError() const;

 private:
  void saveLocked();

  const std::string file_;
  mutable std::mutex mu_;
  std::map<Location, conflictCopy> book_;
  Error loadErr_, saveErr_;
};

// Lock files editors keep beside a document named name while it is open.
std::vector<std::string> editorLockNames(std::string_view name);
// One of them exists in folder (links not followed).
bool editorHolds(const std::string& folder, std::string_view name);

// The processes other than this one that have path open, as "comm[pid]";
// empty when none (or none this user may see).
std::vector<std::string> holdersOf(const std::string& path);

}  // namespace quelt::drive
