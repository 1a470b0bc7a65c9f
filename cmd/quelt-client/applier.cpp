#include "cmd/quelt-client/applier.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "cmd/quelt-client/verbs.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/control/control.h"

extern char** environ;

namespace quelt::shell {

namespace {

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t == '/') ? std::string(t) : std::string("/tmp");
}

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
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = JoinPath({dir, name});
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    doomed.push_back(path);
  }
  closedir(d);
  for (const auto& p : doomed) unlink(p.c_str());
}

Result<std::string> copyApplier(const std::string& program) {
  auto prepared = [&]() -> Result<std::string> {
    auto [dir, err] = ApplierDir();
    if (err) return err;
    if (auto merr = MakeDirs(dir, 0700)) return merr;
    auto [rnd, rerr] = RandomBytes(8);
    if (rerr) return rerr;
    std::string copy = JoinPath({dir, "apply-" + HexEncode(rnd)});
    int in = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Errorf("open %s: %s", program.c_str(), strerror(errno));
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
      int e = errno;
      close(in);
      return Errorf("create %s: %s", copy.c_str(), strerror(e));
    }
    Error copyErr;
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyErr = Errorf("read %s: %s", program.c_str(), strerror(errno));
        break;
      }
      if (n == 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copyErr = Errorf("write %s: %s", copy.c_str(), strerror(errno));
          break;
        }
        off += w;
      }
      if (copyErr) break;
    }
    close(in);
    if (close(out) != 0 && !copyErr) copyErr = Errorf("write %s: %s", copy.c_str(), strerror(errno));
    if (copyErr) {
      unlink(copy.c_str());
      return copyErr;
    }
    return copy;
  }();
  if (prepared.err) return Wrapf(prepared.err, "could not prepare the applier: %w");
  return prepared;
}

std::vector<std::string> applierArgs(const std::string& copy, pid_t parent, const std::string& program, bool autostart) {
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
  auto [pid, serr] = StartDetached(applierArgs(copy, getpid(), program, autostart), o);
  (void)pid;
  if (serr) {
    unlink(copy.c_str());
    return Wrapf(serr, "could not start the applier: %w");
  }
  return {};
}

bool applyStagedUpdate(UpdateService& client, bool serve, bool autostart) {
  return applyStagedUpdate(client, serve, autostart, handOffToApplier);
}

bool applyStagedUpdate(UpdateService& client, bool serve, bool autostart, const HandOff& handOff) {
  sweepApplierDir();
  const char* marker = std::getenv(kUpdateAppliedEnv);
  if (serve || (marker && *marker)) return false;
  auto [state, err] = client.UpdateState();
  if (err || state.staged.empty()) return false;
  // The update waits for a start without a tunnel: installing restarts the
  // service and would cut it.
  auto [snap, serr] = client.Snapshot();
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
  if (quitWindow) quitWindow();
  return {};
}

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool exited = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) {
        exited = true;
        break;
      }
      if (r == 0 || errno != EINTR) break;
    }
    close(fd);
    return exited;
  }
  if (errno == ESRCH) return true;
#endif
  // Without process handles: poll, counting a zombie as gone.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Error launchClient(const std::string& program, bool autostart) {
  std::vector<std::string> argv = {program};
  if (autostart) argv.push_back("--autostart");
  std::vector<std::string> env;
  const std::string prefix = std::string(kUpdateAppliedEnv) + "=";
  for (char** e = environ; e && *e; e++) {
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
  }
  env.push_back(prefix + "1");
  ProcessOptions o;
  o.dir = tempFolder();
  o.env = std::move(env);
  auto [pid, err] = StartDetached(argv, o);
  (void)pid;
  return err;
}

Error runApplier(const std::vector<std::string>& args, const ApplierEnv& env) {
  if (args.size() < 2 || args.size() > 3) {
    return Errorf("usage: quelt-client %s <parent-pid> <client-exe> [%s]", "apply-update", "--autostart");
  }
  bool autostart = args.size() == 3 && args[2] == "--autostart";
  const std::string& pidText = args[0];
  std::string_view digits = pidText;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Errorf("invalid parent pid %s", Quote(pidText).c_str());
  }
  const std::string& program = args[1];

  (void)waitForExit(static_cast<pid_t>(pid), env.parentWait);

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
