// Which graphical session a caller outside every session (root, a service)
// starts the client in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"

namespace quelt::shell {

// The active session on the seat, as the login manager records it.
struct GraphicalSession {
  std::string id;  // logind's session id, such as "2" or "c1"
  unsigned uid = 0;  // the account's number
};

// Asks logind (through loginctl; empty: the system's) for the active user
// session on seat0. An error means logind could not be asked; a value of
// nullopt means it answered and no graphical user session is active there.
Result<std::optional<GraphicalSession>> ActiveGraphicalSession(const std::string& loginctl = "");

// The process to take the user and environment from: one with a display in
// its environment, the lowest such id. With active, only that session's
// user and (where a process's control group names a session) that session;
// without it, any user's for root, else the caller's own.
ProcessId FindShellProcess(const std::optional<GraphicalSession>& active);

// A process's environment as "NAME=value" entries.
Result<std::vector<std::string>> ProcessEnvironment(ProcessId pid);

}  // namespace quelt::shell
