/*
 * Installs, removes and runs the program as a systemd unit. Installing and uninstalling drive
 * systemctl as a child process and treat an existing unit alike: stop it, wait, disable it, delete
 * its file and reload systemd. Serving joins a VPN manager and an optional update checker to a
 * control server, then blocks until the stop context ends or the server gives up. Either way the
 * tunnel is stopped before the channel is closed.
 */
#include "internal/service/service.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/control/control.h"

namespace quelt::service {

namespace {

// Runs a command to its end and collects its output. It stays in our
// session, so systemctl may still ask on our terminal.
Result<RunOutput> runCommand(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.newSession = false;
  return RunProcess(args, o);
}

bool isDir(const std::string& path) {
  auto [info, err] = Stat(path);
  return !err && info.dir;
}

std::string systemctlPath(const Systemd& sd) {
  if (!sd.systemctl.empty()) return sd.systemctl;
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (IsExecutable(p)) return p;
  }
  return "";
}

// Fills systemctl for the caller. The tool alone proves little, since a container may have it
// installed while something else runs as the first process, so the marker folder must exist too.
Error requireSystemd(const Systemd& sd, std::string& systemctl) {
  systemctl = systemctlPath(sd);
  if (systemctl.empty() || !IsExecutable(systemctl) || !isDir(sd.bootedMarker)) {
    return Error::New(
        "systemd is not running on this computer, and the quelt-client service needs it; run `quelt-client service` in the "
        "foreground instead");
  }
  return {};
}

// systemctl with arguments; a failure carries what systemctl said.
Error systemctl(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string shown;
  for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
  auto [o, err] = runCommand(argv);
  if (err) return Wrapf(err, "systemctl %s: %w", shown.c_str());
  if (o.code != 0) {
    std::string said(TrimSpace(o.text));
    if (said.empty()) said = Format("exit status %d", o.code);
    return Errorf("systemctl %s: %s", shown.c_str(), said.c_str());
  }
  return {};
}

// Yields 0 when the version can't be learned. UnitText treats that as an old systemd and leaves
// out the newer restart settings.
int systemdVersion(const std::string& path) {
  auto [o, err] = runCommand({path, "--version"});
  if (err || o.code != 0) return 0;
  // "systemd 252 (252.30-1~deb12u2)"
  auto at = o.text.find("systemd ");
  // Skips the 8 characters of "systemd " and lets atoi stop at the next non-digit: the sample
  // above gives 252.
  return at == std::string::npos ? 0 : std::atoi(o.text.c_str() + at + 8);
}

// Stops the unit and waits for it: at most 40 checks, stopPoll apart. The
// wait never fails; removal follows in any case.
void stopAndWait(const std::string& path, const Systemd& sd) {
  (void)systemctl(path, {"stop", "--no-block", kUnitName});
  for (int i = 0; i < 40; i++) {
    auto [o, err] = runCommand({path, "is-active", kUnitName});
    if (err) return;
    std::string state(TrimSpace(o.text));
    // is-active exits non-zero for a stopped unit, so the printed word decides here and not the
    // exit code. Any other word, such as inactive or failed, ends the wait.
    if (state != "active" && state != "activating" && state != "deactivating" && state != "reloading") return;
    std::this_thread::sleep_for(sd.stopPoll);
  }
}

// Quoting for one word of ExecStart=.
std::string unitQuote(const std::string& s) {
  // Quotes keep a path with spaces one word. systemd still expands % and $ inside them, so each is
  // doubled: /opt/100% becomes "/opt/100%%".
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // specifiers
    if (c == '$') out += '$';  // variable expansion
    out += c;
  }
  return out + "\"";
}

Error writeFileAtomic(const std::string& path, const std::string& text) {
  if (auto err = WriteFileAtomic(path, text, 0644)) return Wrapf(err, "writing the unit: %w");
  return {};
}

// Removes the unit file; one already gone is no error.
Error removeUnit(const std::string& unit) {
  Error err = RemoveFile(unit);
  if (err && ErrnoOf(err) != ENOENT) return Errorf("removing %s: %s", unit.c_str(), strerror(ErrnoOf(err)));
  return {};
}

}  // namespace

std::string UnitText(const std::string& exe, int version) {
  std::string t;
  t += "# " + std::string(kDescription) + "\n";
  t += "[Unit]\n";
  t += "Description=" + std::string(kDisplayName) + "\n";
  t += "Documentation=man:quelt-client(1)\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  // Never give up restarting.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + unitQuote(exe) + " service\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=10s\n";
  // Growing delays (10 s, about 25 s, then 60 s) where systemd knows them.
  if (version >= 254) {
    t += "RestartSteps=2\n";
    t += "RestartMaxDelaySec=60s\n";
  }
  // The stop signal goes to the service alone, so it can end the tunnel
  // itself before anything left over is killed.
  t += "KillMode=mixed\n";
  // Longer than the default 10 s stopGrace that Serve gives the tunnel, so an orderly stop can
  // finish before systemd kills what remains.
  t += "TimeoutStopSec=30s\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// The checks come before the first change, so a refused program or a computer without systemd
// leaves an installed unit as it was. Once an old unit is removed, a later failure does not bring
// it back.
Error Install(const Systemd& sd) {
  std::string exe = sd.program;
  if (exe.empty()) {
    auto [self, eerr] = ExecutablePath();
    if (eerr) return eerr;
    exe = self;
  }
  std::string ctl;
  if (auto err = requireSystemd(sd, ctl)) return err;
  if (auto err = CheckRootOnly(exe)) return err;
  const std::string unit = JoinPath({sd.unitDir, kUnitName});
  if (PathExists(unit)) {
    stopAndWait(ctl, sd);
    (void)systemctl(ctl, {"disable", kUnitName});
    if (auto err = removeUnit(unit)) return err;
    (void)systemctl(ctl, {"daemon-reload"});
    std::this_thread::sleep_for(sd.settle);
  }
  if (auto err = MakeDirs(sd.unitDir, 0755)) return err;
  if (auto err = writeFileAtomic(unit, UnitText(exe, systemdVersion(ctl)))) return err;
  // systemd must read the new file before start can use it. Failures of these last three steps are
  // returned, while those of the disable and reload above are ignored.
  if (auto err = systemctl(ctl, {"daemon-reload"})) return err;
  if (auto err = systemctl(ctl, {"enable", kUnitName})) return err;
  return systemctl(ctl, {"start", kUnitName});
}

Error Uninstall(const Systemd& sd) {
  std::string ctl;
  if (auto err = requireSystemd(sd, ctl)) return err;
  const std::string unit = JoinPath({sd.unitDir, kUnitName});
  if (!PathExists(unit)) return {};
  stopAndWait(ctl, sd);
  (void)systemctl(ctl, {"disable", kUnitName});
  if (auto err = removeUnit(unit)) return err;
  (void)systemctl(ctl, {"daemon-reload"});
  return {};
}

Error Serve(const std::string& version, const Context& stop, const RunOptions& opts) {
  auto mgr = vpn::Manager::New(opts.vpn);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto checker = opts.checker ? opts.checker(ctx, version) : nullptr;
  auto [srv, err] = control::Server::Listen(mgr, checker);
  if (err) {
    // The checker may already be running on ctx, so a failed Listen has to end that context before
    // returning.
    cancel();
    return err;
  }
  LogToStderr(Format("service: quelt-client %s serving %s", version.c_str(), srv->Path().c_str()));

  std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  Error serveErr;
  std::thread serving([&, s = srv.get()] {
    Error e = s->Serve();
    std::lock_guard lock(mu);
    served = true;
    serveErr = e;
    cv.notify_all();
  });
  auto unregister = stop.AfterFunc([&] {
    // Taking mu keeps the wake-up from falling between the predicate's test and the sleep in
    // cv.wait, where it would be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  bool stopped;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return served || stop.Done(); });
    // When a stop and a serving failure come together, served wins and the error is returned.
    stopped = !served;
  }
  unregister();
  if (stopped) LogToStderr("service: stopping");
  else LogToStderr("service: serving ended: " + serveErr.message());
  // The tunnel never outlives the service.
  mgr->Stop(opts.stopGrace);
  srv->Close();
  // Joined after Close, because on a stop the serving thread is still inside s->Serve() until the
  // server is closed.
  serving.join();
  cancel();
  return stopped ? Error() : serveErr;
}

}  // namespace quelt::service
