// Starting the client when the user signs in to the desktop session.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::autostart {

// The command-line flag that tells start-up it was started at sign-in.
inline constexpr const char* kFlag = "--autostart";

// Whether this platform can start the client at sign-in.
bool Supported();
// Whether the sign-in entry is in place and names a command.
bool Enabled();
// Puts the entry in place (starting this program with the flag) or removes
// it; removing an entry that is not there succeeds.
Error Set(bool on);

// Where the entry lives: $XDG_CONFIG_HOME/autostart/quelt-client.desktop.
Result<std::string> EntryPath();
// The Exec value that starts program with the flag, quoted for a desktop entry.
std::string ExecLine(std::string_view program);

}  // namespace quelt::autostart
