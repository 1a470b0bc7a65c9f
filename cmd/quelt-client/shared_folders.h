// The desktop client's shared folders: the supervisor for the server's
// appliance client, its alerts, and its end before the process ends.
#pragma once

#include <functional>

#include "internal/server/server.h"

namespace quelt::shell {

// Starts the supervisor in a task of its own and makes settings saves and
// sign-ins wake it. Returns what stops it and takes the mount down (empty
// when shared folders are unavailable here, which is logged).
std::function<void()> StartSharedFolders(server::Server& server);

}  // namespace quelt::shell
