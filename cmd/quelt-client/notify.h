// Desktop notifications with a click that opens the window at a target.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/server/server.h"

namespace quelt::shell {

// From any task: shows a notification (title cut to 63 and body to 255
// UTF-16 units); when shown, its target becomes the one a click on it opens.
bool Notify(const std::string& title, const std::string& body, const std::optional<server::NotifyTarget>& target);

// The function a clicked notification calls with its target (the server's
// OpenTarget).
using NotifyOpener = std::function<void(const std::optional<server::NotifyTarget>&)>;
void SetNotifyOpener(NotifyOpener fn);

}  // namespace quelt::shell
