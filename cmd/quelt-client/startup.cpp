// Start-up of the desktop client and the verbs that deal with a running one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cmd/quelt-client/applier.h"
#include "cmd/quelt-client/cli.h"
#include "cmd/quelt-client/clientlog.h"
#include "cmd/quelt-client/desktop.h"
#include "cmd/quelt-client/instance.h"
#include "cmd/quelt-client/notify.h"
#include "cmd/quelt-client/shared_folders.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/ui.h"
#include "cmd/quelt-client/verbs.h"
#include "internal/control/control.h"
#include "internal/domain/domain.h"
#include "internal/drive/diagnostics.h"
#include "internal/config/config.h"
#include "internal/phone/session.h"
#include "internal/secret/secret.h"
#include "internal/server/server.h"
#include "internal/sticky/sticky.h"

namespace quelt::shell {

namespace {

// One line of the diagnostic run on standard output: the local time to the
// millisecond, a space and the text; an empty format is an empty line (so
// no printf format attribute: it would refuse the empty one).
void driveDebugLog(const char* fmt, ...) {
  static std::mutex mu;
  std::string line;
  if (*fmt) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatV(fmt, ap);
    va_end(ap);
    line = Format("%s %s\n", LogTimestamp().substr(11).c_str(), text.c_str());
  } else {
    line = "\n";
  }
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The shared folders alone in the foreground, after the configuration they
// will use. Nothing secret is printed: only whether a password is on file.
Error runDriveDebug() {
  std::shared_ptr<control::Client> controlClient = control::Client::New();
  auto [server, err] = server::Server::New(controlClient, cli::kVersion);
  if (err) return err;
  phone::SetLog(DriveLogFunc());
  auto [cfg, cerr] = config::Load();
  if (!cerr && cfg.TrustRecorded()) server->SyncPhone();

  driveDebugLog("quelt-client %s, shared folders diagnostic run", cli::kVersion);
  driveDebugLog("");
  if (cerr) driveDebugLog("settings:   cannot be read: %s", cerr.c_str());
  std::string authority = cfg.CorvelAuthority();
  driveDebugLog("corvel:      %s", authority.empty() ? "(not set)" : authority.c_str());
  driveDebugLog("username:   %s", cfg.Username.empty() ? "(not set)" : cfg.Username.c_str());
  if (cfg.Username.empty() || !secret::Has(cfg.Username)) {
    driveDebugLog("password:   NOT saved; the appliance cannot be asked anything");
    if (!secret::Available()) driveDebugLog("            the keyring does not answer: %s", secret::Problem().c_str());
  } else {
    driveDebugLog("password:   on file in the session's keyring");
  }
  if (cfg.CorvelCert.empty()) {
    driveDebugLog("corvel cert: nothing recorded yet; this run may be the first contact");
  } else if (cfg.CorvelCert == "public") {
    driveDebugLog("corvel cert: publicly trusted");
  } else {
    driveDebugLog("corvel cert: pinned %s", cfg.CorvelCert.c_str());
  }

  auto log = [](std::string_view m) {
    if (m.empty()) {
      driveDebugLog("");
    } else {
      driveDebugLog("%.*s", static_cast<int>(m.size()), m.data());
    }
  };
  return drive::Debug(
      Interrupted(), [s = server.get()](const Context& ctx) { return s->Features(ctx); }, server->Drive(), log);
}

int runDiagnostic() {
  if (AnyInstanceRunning()) {
    fatal(Error::New(
        "a client is already running in this session and it owns the drive; close it, or run `quelt-client quit`, and try "
        "again"));
  }
  (void)HoldPresence();
  if (TakeSingleInstance() == SingleInstance::Taken) {
    fatal(Error::New("a client started while this was getting ready; stop it and try again"));
  }
  if (auto err = runDriveDebug()) fatal(err);
  return 0;
}

}  // namespace

int RunDesktop(const cli::Flags& flags) {
  if (flags.driveDebug) return runDiagnostic();

  // 1-2: one desktop client per session (any number with --serve).
  if (auto err = HoldPresence()) LogToStderr("presence lock: " + err.message());
  if (!flags.serve) {
    if (TakeSingleInstance() == SingleInstance::Taken) {
      (void)SendSessionMessage("raise");
      return 0;
    }
  }

  // 3: the control client of the VPN service.
  std::shared_ptr<control::Client> controlClient = control::Client::New();

  // 4: a waiting staged update is handed to the applier instead of starting.
  std::shared_ptr<UpdateService> updates = UpdateServiceOf(controlClient);
  if (applyStagedUpdate(*updates, flags.serve, flags.autostart)) return 0;

  // 5: the domain profile (the client log is not open yet: standard error only).
  std::string domainCorvel = domain::SetUpProfile(LogToStderr);

  // 6: the local API server, reaching the VPN service through the control client.
  auto [server, err] = server::Server::New(controlClient, cli::kVersion);
  if (err) fatal(err);
  server->SetDomainCorvel(domainCorvel);
  phone::SetLog(DriveLogFunc());
  server->SetBrowserOpener(openBrowser);
  server->SetUpdateApplier([updates, serve = flags.serve] {
    return applyStagedUpdateNow(*updates, [serve] {
      // The window quits as on the quit message (notes are saved first).
      // Without one there is nothing to save: leave once the reply is out.
      if (serve || SendSessionMessage("quit")) {
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          std::_Exit(0);
        }).detach();
      }
    });
  });

  // 7.1: the window, notifications and links of the desktop shell.
  if (!flags.serve) {
    server->SetWindowRaiser(ShowMainWindow);
    server->SetWindowVisibility(WindowVisible);
    server->SetNotifier(Notify);
    server->SetLinkOpener(openBrowser);
    SetNotifyOpener([s = server.get()](const std::optional<quelt::server::NotifyTarget>& t) { s->OpenTarget(t); });
    // The sticky notes of the configured account.
    auto store = sticky::Store::Load(sticky::DefaultPath(), DriveLogFunc());
    if (auto [cfg, cerr] = config::Load(); !cerr) store->Claim(sticky::AccountOf(cfg.CorvelAuthority(), cfg.Username));
    server->SetStickyHost(NoteHost(store));
  }

  // 8: the client log, the appliance client and the shared folders.
  std::function<void()> stopSharedFolders;
  if (!flags.serve) {
    if (auto lerr = OpenClientLog()) {
      LogToStderr("no log file: " + lerr.message());
    } else {
      driveLogf("quelt-client %s started", cli::kVersion);
    }
    // With both trust records on disk the appliance client is ready before
    // the first request.
    auto [cfg, cerr] = config::Load();
    if (!cerr && cfg.TrustRecorded()) server->SyncPhone();
    stopSharedFolders = StartSharedFolders(*server);
  }

  // 9-10: listen and serve.
  auto [listener, lerr] = server->Listen();
  if (lerr) fatal(lerr);
  std::thread([s = server.get(), listener = listener] {
    if (auto serr = s->Serve(listener)) LogToStderr("server stopped: " + serr.message());
  }).detach();
  std::string url = "http://" + listener->Addr() + "/?token=" + server->Token();

  // 11-12: the user interface; its end ends the process.
  Run(url, flags.serve, flags.autostart);
  if (stopSharedFolders) stopSharedFolders();
  std::_Exit(0);
}

int QuitVerb() {
  (void)SendSessionMessage("quit");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    if (!AnyInstanceRunning()) return 0;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  LogToStderr("a client is still running");
  return 1;
}

}  // namespace quelt::shell
