// Process-wide operations of the desktop shell.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/log.h"

namespace quelt::shell {

// Prints "error: <text>" to standard error and exits with status 1.
[[noreturn]] void fatal(const Error& err);

// The shell's log function: the client log when open, and always standard error.
void driveLog(std::string_view message);
void driveLogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
LogFunc DriveLogFunc();

// Opens the client log; on success every later driveLog line reaches it.
Error OpenClientLog();
bool ClientLogOpen();

// Opens an address in the user's default browser without waiting.
Error openBrowser(const std::string& url);

// A context that ends once at the first SIGINT, SIGTERM or SIGHUP; the
// handlers are installed on the first call. Without a terminal on standard
// input or error it never ends.
Context Interrupted();

}  // namespace quelt::shell
