// The user interface of the desktop client.
#pragma once

#include <string>

namespace quelt::shell {

// Runs the user interface for the start address; returns when it ends (never
// with serve on or without a window).
void Run(const std::string& url, bool serve, bool autostart);

}  // namespace quelt::shell
