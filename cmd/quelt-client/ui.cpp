#include "cmd/quelt-client/ui.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/quelt-client/instance.h"
#include "cmd/quelt-client/shell.h"

namespace quelt::shell {

namespace {
[[noreturn]] void blockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
}  // namespace

void Run(const std::string& url, bool serve, bool /*autostart*/) {
  if (serve) {
    LogToStderr("Quelt Corvel - serving at " + url + " (--serve, no window)");
    blockForever();
  }
  // No web view in this process: the page opens in the default browser and
  // the local API keeps serving. A second start opens the page again; "quit"
  // ends the client.
  LogToStderr("WebView2 runtime not found; opening in the default browser");
  if (auto err = openBrowser(url)) driveLog("open browser: " + err.message());
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  auto err = ListenSessionMessages([&](const std::string& msg) {
    if (msg == "raise") {
      if (auto e = openBrowser(url)) driveLog("open browser: " + e.message());
      return;
    }
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  });
  if (err) {
    driveLog("session messages unavailable: " + err.message());
    blockForever();
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return quit; });
}

}  // namespace quelt::shell
