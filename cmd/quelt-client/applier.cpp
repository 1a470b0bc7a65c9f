/*
 * Moves a staged update from a running client to a detached copy of its own program. At start-up
 * or on request, the client checks that the service has something staged, copies itself into the
 * applier folder and starts the copy with its own process id, path and autostart flag. The copy
 * waits for that process to end, asks the service to install, polls its state for a result and
 * launches the client again. The relaunched client carries the kUpdateAppliedEnv marker, which
 * makes start-up skip another hand-off.
 */
#include "cmd/quelt-client/applier.h"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "cmd/quelt-client/verbs.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/control/control.h"

namespace quelt::shell {

namespace {

// A relative or empty TMPDIR is ignored, because the result becomes the working directory of the
// processes started here.
std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t == '/') ? std::string(t) : std::string("/tmp");
}

// inUse blocks on its own, even when state shows no connection.
bool tunnelBusy(const vpn::Snapshot& s) { return s.state == vpn::kConnected || s.state == vpn::kConnecting || s.inUse; }


}  // namespace

std::shared_ptr<UpdateService> UpdateServiceOf(std::shared_ptr<control::Client> client) {
  struct Adapter : UpdateService {
    std::shared_ptr<control::Client> c;
    explicit Adapter(std::shared_ptr<control::Client> x) : c(std::move(x)) {}
    Result<update::State> UpdateState() override { return c->UpdateState(); }
    Result<vpn::Snapshot> Snapshot() override { return c->Snapshot(); }
    Error PreflightUpdate() override { return c->PreflightUpdate(); }
    Error ApplyUpdate() override { return c->ApplyUpdate(); }
  };
  return std::make_shared<Adapter>(std::move(client));
}

Result<std::string> ApplierDir() {
  auto [base, err] = LocalAppData();
  if (err) return err;
  return JoinPath({base, "Quelt", "Client", "update"});
}

void sweepApplierDir() {
  auto [dir, err] = ApplierDir();
  if (err) return;
  auto [names, lerr] = ListDir(dir);
  if (lerr) return;
  for (const auto& name : names) {
    std::string path = JoinPath({dir, name});
    // Only an entry confirmed to be a folder is kept; if Lstat fails, removal is still tried.
    if (auto [info, ierr] = Lstat(path); !ierr && info.dir) continue;
    (void)RemoveFile(path);
  }
}

Result<std::string> copyApplier(const std::string& program) {
  // The steps run inside a lambda so that an error from any of them gets the same prefix in one
  // place.
  auto prepared = [&]() -> Result<std::string> {
    auto [dir, err] = ApplierDir();
    if (err) return err;
    if (auto merr = MakeDirs(dir, 0700)) return merr;
    auto [rnd, rerr] = RandomBytes(8);
    if (rerr) return rerr;
    std::string copy = JoinPath({dir, "apply-" + HexEncode(rnd)});
    auto [in, oerr] = File::OpenRead(program);
    if (oerr) return oerr;
    auto [out, cerr] = File::CreateNew(copy, 0700);
    if (cerr) return cerr;
    Error copyErr;
    // Copies in pieces of 65536 bytes: a 300000-byte program takes four full pieces and one of
    // 37856, then a read of 0 bytes ends the loop.
    std::string buf(1 << 16, '\0');
    int64_t at = 0;
    for (;;) {
      auto [n, readErr] = in.ReadAt(buf.data(), buf.size(), at);
      if (readErr) {
        copyErr = readErr;
        break;
      }
      if (n == 0) break;
      at += static_cast<int64_t>(n);
      copyErr = out.WriteAll(std::string_view(buf.data(), n));
      if (copyErr) break;
    }
    // A failed close counts as a failed copy, but does not replace an earlier error. Either way
    // the partial file is removed, so a returned path names a completely written copy.
    if (auto closeErr = out.Close(); closeErr && !copyErr) copyErr = SysError("write", copy, ErrnoOf(closeErr));
    if (copyErr) {
      (void)RemoveFile(copy);
      return copyErr;
    }
    return copy;
  }();
  if (prepared.err) return Wrapf(prepared.err, "could not prepare the applier: %w");
  return prepared;
}

std::vector<std::string> applierArgs(const std::string& copy, ProcessId parent, const std::string& program, bool autostart) {
  std::vector<std::string> argv = {copy, "apply-update", std::to_string(parent), program};
  if (autostart) argv.push_back("--autostart");
  return argv;
}

Error handOffToApplier(bool autostart) {
  auto [program, err] = ExecutablePath();
  if (err) return Wrapf(err, "could not prepare the applier: %w");
  auto [copy, cerr] = copyApplier(program);
  if (cerr) return cerr;
  ProcessOptions o;
  o.dir = tempFolder();
  auto [pid, serr] = StartDetached(applierArgs(copy, CurrentProcess(), program, autostart), o);
  (void)pid;
  if (serr) {
    (void)RemoveFile(copy);
    return Wrapf(serr, "could not start the applier: %w");
  }
  return {};
}

bool applyStagedUpdate(UpdateService& client, bool serve, bool autostart) {
  return applyStagedUpdate(client, serve, autostart, handOffToApplier);
}

bool applyStagedUpdate(UpdateService& client, bool serve, bool autostart, const HandOff& handOff) {
  // Comes before every early return, so serve mode and a relaunched client clean up too, and
  // before handOff, which puts a new copy into this same folder.
  sweepApplierDir();
  const char* marker = std::getenv(kUpdateAppliedEnv);
  if (serve || (marker && *marker)) return false;
  auto [state, err] = client.UpdateState();
  if (err || state.staged.empty()) return false;
  // The update waits for a start without a tunnel: installing restarts the
  // service and would cut it.
  auto [snap, serr] = client.Snapshot();
  // An unreadable snapshot does not hold the update back; only a tunnel known to be busy does.
  if (!serr && tunnelBusy(snap)) return false;
  if (auto herr = handOff(autostart)) {
    LogToStderr("update: " + herr.message());
    return false;
  }
  return true;
}

Error applyStagedUpdateNow(UpdateService& client, const std::function<void()>& quitWindow) {
  return applyStagedUpdateNow(client, quitWindow, handOffToApplier);
}

Error applyStagedUpdateNow(UpdateService& client, const std::function<void()>& quitWindow, const HandOff& handOff) {
  auto [state, err] = client.UpdateState();
  if (err) return err;
  if (state.staged.empty()) return Error::New("no update is staged");
  if (auto perr = client.PreflightUpdate()) return perr;
  // Without autostart, so the client comes back with its window shown.
  if (auto herr = handOff(false)) return herr;
  // Quitting comes last: after any earlier error the client keeps running, and the applier already
  // started is waiting for this process to end.
  if (quitWindow) quitWindow();
  return {};
}

Error launchClient(const std::string& program, bool autostart) {
  std::vector<std::string> argv = {program};
  if (autostart) argv.push_back("--autostart");
  std::vector<std::string> env;
  const std::string prefix = std::string(kUpdateAppliedEnv) + "=";
  // An inherited marker is dropped first, so the new environment holds exactly one entry for it.
  for (auto& e : Environment()) {
    if (std::string_view(e).substr(0, prefix.size()) != prefix) env.push_back(std::move(e));
  }
  env.push_back(prefix + "1");
  ProcessOptions o;
  o.dir = tempFolder();
  o.env = std::move(env);
  auto [pid, err] = StartDetached(argv, o);
  (void)pid;
  return err;
}

// Past the argument checks, every path ends in the launch, so a failed or overlong install still
// brings the client back. The parent wait is also bounded, and its result is ignored.
Error runApplier(const std::vector<std::string>& args, const ApplierEnv& env) {
  if (args.size() < 2 || args.size() > 3) {
    return Errorf("usage: quelt-client %s <parent-pid> <client-exe> [%s]", "apply-update", "--autostart");
  }
  bool autostart = args.size() == 3 && args[2] == "--autostart";
  const std::string& pidText = args[0];
  std::string_view digits = pidText;
  // from_chars accepts no leading plus sign, so "+42" is cut to "42" here.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The number must fill the whole text: "12x" parses as 12 but stops at the x and is refused.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Errorf("invalid parent pid %s", Quote(pidText).c_str());
  }
  const std::string& program = args[1];

  (void)waitForExit(static_cast<ProcessId>(pid), env.parentWait);

  std::shared_ptr<UpdateService> client = env.newClient ? env.newClient() : nullptr;
  if (client) {
    auto [before, err] = client->UpdateState();
    if (!err && !before.staged.empty()) {
      if (auto aerr = client->ApplyUpdate()) {
        LogToStderr("update: " + aerr.message());
      } else {
        // The service restarts during an install, so failed reads are skipped.
        auto deadline = std::chrono::steady_clock::now() + env.installWait;
        bool finished = false;
        while (std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(env.poll);
          auto [now, nerr] = client->UpdateState();
          if (nerr) continue;
          // Any change of the staged version ends the wait, for example from "1.3.0" to empty. An
          // error ends it only if it differs from the one seen before the install.
          if (now.staged != before.staged) {
            finished = true;
            break;
          }
          // A failed install is reported at once; the old version stays.
          if (!now.error.empty() && now.error != before.error) {
            LogToStderr("update: " + now.error);
            finished = true;
            break;
          }
        }
        if (!finished) LogToStderr("update: the installer did not finish in time; starting the client anyway");
      }
    }
  }
  return env.launch ? env.launch(program, autostart) : launchClient(program, autostart);
}

Error runApplier(const std::vector<std::string>& args) {
  ApplierEnv env;
  env.newClient = [] { return UpdateServiceOf(control::Client::New()); };
  return runApplier(args, env);
}

Error ApplyUpdateVerb(const std::vector<std::string>& args) { return runApplier(args); }

}  // namespace quelt::shell
