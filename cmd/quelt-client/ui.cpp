#include "cmd/quelt-client/ui.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/quelt-client/desktop.h"
#include "cmd/quelt-client/forward_page.h"
#include "cmd/quelt-client/instance.h"
#include "cmd/quelt-client/shell.h"

namespace quelt::shell {

namespace {

[[noreturn]] void blockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// How the session socket's "raise" and "quit" are answered: by the window
// while it runs, by the browser page without one.
struct SessionState {
  std::mutex mu;
  std::condition_variable cv;
  bool browser = false;
  bool quit = false;
  std::string url;
};

// The page in the default browser, through a private file so that the
// address with its token is on no command line.
void openInBrowser(const std::string& url) {
  if (auto err = OpenThroughForwardPage(url, openBrowser)) driveLog("open browser: " + err.message());
}

void onSessionMessage(SessionState& s, const std::string& msg) {
  std::unique_lock lock(s.mu);
  if (!s.browser) {
    lock.unlock();
    // Before the window's loop runs a raise is dropped (the window shows
    // anyway) and a quit ends the process.
    if (msg == "raise") {
      ShowMainWindow();
    } else {
      quitWindow();
    }
    return;
  }
  if (msg == "raise") {
    std::string url = s.url;
    lock.unlock();
    openInBrowser(url);
    return;
  }
  s.quit = true;
  s.cv.notify_all();
}

// Without a window the local API keeps serving; a second start opens the
// page again and "quit" ends the client.
void runWithoutWindow(SessionState& s, bool listening, const std::string& url, const char* why) {
  LogToStderr(std::string(why) + "; opening in the default browser");
  {
    std::lock_guard lock(s.mu);
    s.browser = true;
    s.url = url;
  }
  openInBrowser(url);
  if (!listening) blockForever();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.quit; });
  RemoveForwardPage();
}

}  // namespace

void Run(const std::string& url, bool serve, bool autostart) {
  if (serve) {
    LogToStderr("Quelt Corvel - serving at " + url + " (--serve, no window)");
    blockForever();
  }
  static SessionState session;  // the listener outlives this call
  auto err = ListenSessionMessages([](const std::string& msg) { onSessionMessage(session, msg); });
  if (err) driveLog("session messages unavailable: " + err.message());
  if (!HaveDisplay()) {
    runWithoutWindow(session, !err, url, "no display");
    return;
  }
  if (RunMainWindow(url, autostart) == WindowEnd::NoEngine) {
    runWithoutWindow(session, !err, url, "Qt WebEngine not found");
  }
}

}  // namespace quelt::shell
