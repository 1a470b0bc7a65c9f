#include "cmd/quelt-client/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/quelt-client/clientlog.h"
#include "internal/base/process.h"

namespace quelt::shell {

namespace {
std::mutex logMu;
std::shared_ptr<RotatingLog> clientLog;
}  // namespace

void fatal(const Error& err) {
  LogToStderr("error: " + err.message());
  _exit(1);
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

namespace {
int signalPipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  ssize_t n = write(signalPipe[1], &c, 1);
  (void)n;
}
}  // namespace

Context Interrupted() {
  static std::once_flag once;
  static Context ctx = Context::Background();
  std::call_once(once, [] {
    if (!isatty(0) && !isatty(2)) return;
    if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::thread([cancel = cancel] {
      char byte;
      while (read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
  });
  return ctx;
}

}  // namespace quelt::shell
