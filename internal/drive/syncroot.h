// The sync root: the folder in the user's home where the shares appear, its
// registration with the on-demand files layer, and its place in the file
// managers' side panes. Free functions; nothing here keeps state.
#pragma once

#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace quelt::drive {

constexpr const char* kProviderName = "Quelt";
constexpr const char* kProviderVersion = "1.0";
// The icon the file managers show for the root (an icon-theme name).
constexpr const char* kRootIcon = "folder-remote";

// Registration worked; only the file managers' decoration failed. Callers
// log it and carry on.
extern const Error ErrRegisteredPlain;

// The home folder joined with "Quelt".
Result<std::string> RootPath();
// Creates the folder, checks its file system, registers the sync root and
// pins it in the file managers. Repeating it changes nothing.
Error Register(const std::string& root);
// Removes the pins and the registration; the folder and its files stay.
Error Unregister(const std::string& root);

// For the diagnostics and the tests.

// Refuses a store on a file system that cannot hold placeholder records.
Error requireXattrs(const std::string& path);
// The name of the file system that holds path ("ext2/ext3", "xfs", ...).
Result<std::string> volumeFilesystem(const std::string& path);
// "Quelt!<uid>!<account name>" (the name is empty when it cannot be looked up).
Result<std::string> syncRootID();
struct RegistrationInfo {
  std::string id;
  std::string displayName;
  std::string icon;
};
// Reads the registration back; an error when there is none.
Result<RegistrationInfo> describeRegistration();
// The IDs of the registered sync roots of this user.
std::vector<std::string> syncRootEntries();
// Writes the file managers' pins for root.
Error decorate(const std::string& root);
Error addNavigationPane(const std::string& root);
void removeNavigationPane(const std::string& root);

}  // namespace quelt::drive
