// Where a file or folder is on the appliance, and how that maps to a path
// below the sync root. Also the identity each placeholder carries: which
// version of which file it stands for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::drive {

struct Location {
  std::string Share;  // empty for the root of the sync root
  std::string Path;   // inside the share, "/" between segments; empty for the share folder

  bool IsRoot() const { return Share.empty(); }
  bool IsShareRoot() const { return !Share.empty() && Path.empty(); }
  std::string Name() const;
  Location Parent() const;
  auto operator<=>(const Location&) const = default;
};

extern const Error ErrNotInRoot;  // "this path is not inside the sync root"

// The location of a full local path below root.
Result<Location> Locate(std::string_view root, std::string_view path);
// The full local path of at below root.
std::string Local(std::string_view root, const Location& at);

std::string joinSegments(std::string_view path);
bool ValidName(std::string_view name);
bool ValidLocation(const Location& at);
bool inRecycleBin(std::string_view path);
// "(root)", the share, or "share/path"; every log line names locations so.
std::string describe(const Location& at);

// The identity bytes of a placeholder (at most 4096; empty when it cannot be
// encoded).
struct Identity {
  std::string share, path;
  int64_t mtime = 0, size = 0;
  std::string version;
};
std::string encodeIdentity(const Identity& id);
bool decodeIdentity(std::string_view bytes, Identity& out);

// Scratch files an application writes while saving.
bool transientName(std::string_view name);

}  // namespace quelt::drive
