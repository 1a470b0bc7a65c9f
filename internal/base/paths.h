// Per-user and per-program folders of the Linux build.
#pragma once

#include <string>

#include "internal/base/errors.h"

namespace quelt {

// $HOME, else the account's home folder from the password database.
Result<std::string> HomeDir();
// The local application data folder: $XDG_STATE_HOME, else ~/.local/state.
Result<std::string> LocalAppData();
// The roaming configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> RoamingAppData();
// The session's runtime folder for this program: $XDG_RUNTIME_DIR/quelt-client,
// else /tmp/quelt-client-<uid>. Created with mode 0700 and checked to be ours.
Result<std::string> SessionDir();
// The running program file. A package upgrade replaces the file under a
// running program and the kernel then names the old one "<path> (deleted)":
// the program to copy, register or start again is the new file at that path.
Result<std::string> ExecutablePath();
// The program path from the kernel's name for it, as ExecutablePath reads it.
std::string ProgramPathFromLink(std::string link);
// Creates a folder and its parents with the given mode.
Error MakeDirs(const std::string& path, unsigned mode);
// Joins path elements with "/".
std::string JoinPath(std::initializer_list<std::string> parts);

}  // namespace quelt
