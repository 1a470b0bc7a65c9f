// The shared folders' diagnostic run: a report of the machine and the
// registration, then the supervisor in the foreground with every trace line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"
#include "internal/drive/provider.h"

namespace quelt::drive {

// Runs the shared folders until ctx ends (Ctrl+C), printing through log:
// the machine and the registration first, the supervisor's trace lines
// while it runs, and how it was left at the end. The mount is taken down.
Error Debug(const Context& ctx, Supervisor::FeaturesFunc features, std::shared_ptr<phone::DriveRemote> remote,
            LogFunc log);

// Every 500 ms for up to 90 s, until the provider runs; then reports the
// registration once more.
void describeOnceRunning(const Context& ctx, const Supervisor& sup, const LogFunc& log);

void reportMachine(const LogFunc& log);
void reportShell(const LogFunc& log);
// The first 20 entries of folder in name order, with their placeholder state.
void reportContents(const std::string& folder, const LogFunc& log);

// What the listing knows about one entry.
struct EntryMetadata {
  bool dir = false;
  // Read from the mount's state attribute or the stored tree's record; false
  // where the file system keeps no extended attributes.
  bool stateKnown = false;
  // The words of "user.quelt.state"; empty for a file that is not a placeholder.
  std::string state;
};
std::string attributeNames(const EntryMetadata& meta);

// One mount from /proc/self/mountinfo.
struct MountEntry {
  std::string fstype;
  std::string source;
  std::string options;
};
// The mount at exactly path in mountinfo's text (the last one wins, as the
// kernel stacks them), if any.
std::optional<MountEntry> mountAt(const std::string& mountinfo, const std::string& path);

// The bookmark lines in text that point at path.
std::vector<std::string> bookmarkLinesFor(const std::string& text, const std::string& path);

}  // namespace quelt::drive
