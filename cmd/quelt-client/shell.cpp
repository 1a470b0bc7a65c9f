/*
 * Sends the shell's log lines to standard error and, once OpenClientLog has installed one, to a
 * rotating file. The mutex guards the shared pointer to that file: driveLog copies the pointer and
 * writes outside the lock, so the copy keeps the log alive meanwhile. fatal goes to standard error
 * alone.
 */
#include "cmd/quelt-client/shell.h"

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "cmd/quelt-client/clientlog.h"
#include "internal/base/process.h"

namespace quelt::shell {

namespace {
std::mutex logMu;
std::shared_ptr<RotatingLog> clientLog;
}  // namespace

void fatal(const Error& err) {
  LogToStderr("error: " + err.message());
  // _Exit skips static destructors and exit handlers, which could otherwise run while other
  // threads still work.
  std::_Exit(1);
}

void driveLog(std::string_view message) {
  std::shared_ptr<RotatingLog> log;
  {
    std::lock_guard lock(logMu);
    log = clientLog;
  }
  if (log) log->Write(message);
  LogToStderr(message);
}

void driveLogf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = FormatV(fmt, ap);
  va_end(ap);
  driveLog(msg);
}

LogFunc DriveLogFunc() { return [](std::string_view m) { driveLog(m); }; }

Error OpenClientLog() {
  auto [path, err] = ClientLogPath();
  if (err) return err;
  auto [log, oerr] = RotatingLog::Open(path);
  if (oerr) return oerr;
  std::lock_guard lock(logMu);
  clientLog = std::move(log);
  return {};
}

bool ClientLogOpen() {
  std::lock_guard lock(logMu);
  return clientLog != nullptr;
}

Error openBrowser(const std::string& url) {
  auto [pid, err] = StartDetached({"xdg-open", url});
  return err;
}

}  // namespace quelt::shell
