// Starts the desktop client inside the signed-in user's graphical session,
// for a caller (root, or a service) that runs outside it. The "shell" is a
// process of that session: one that has a display in its environment.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/quelt-client/session.h"
#include "cmd/quelt-client/verbs.h"
#include "internal/base/paths.h"

namespace quelt::shell {

namespace {

// The shell process: in the session logind shows active on the seat; only
// where logind cannot be asked, the first one with a display.
pid_t shellProcess() {
  auto [active, err] = ActiveGraphicalSession();
  if (err) return FindShellProcess(std::nullopt);
  if (!active) return 0;
  return FindShellProcess(active);
}

}  // namespace

Error LaunchVerb() {
  auto [exe, err] = ExecutablePath();
  if (err) return Wrapf(err, "cannot find this executable: %w");

  pid_t shellPid = shellProcess();
  if (shellPid == 0) return Error::New("this desktop has no shell to start the client from");

  struct stat st;
  if (stat(("/proc/" + std::to_string(shellPid)).c_str(), &st) != 0) {
    return Wrapf(Errorf("%s", strerror(errno)), "cannot find the shell's process: %w");
  }
  std::vector<char> buf(16384);
  passwd pw{}, *user = nullptr;
  if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &user) != 0 || !user) {
    return Wrapf(Errorf("no account for user id %u", static_cast<unsigned>(st.st_uid)), "cannot read the shell's token: %w");
  }
  auto [env, eerr] = ProcessEnvironment(shellPid);
  if (eerr) return Wrapf(eerr, "cannot build the user's environment: %w");

  std::string dir = exe.substr(0, exe.rfind('/'));
  std::string name = user->pw_name;
  uid_t uid = user->pw_uid;
  gid_t gid = user->pw_gid;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Wrapf(Errorf("%s", strerror(errno)), "cannot start the client: %w");
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return Wrapf(Errorf("%s", strerror(errno)), "cannot start the client: %w");
  }
  if (pid == 0) {
    // Child: a session of its own, as the desktop user, then the program.
    int fail = 0;
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    if (getuid() == 0 && uid != 0) {
      if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) fail = errno;
    }
    if (!fail && chdir(dir.c_str()) != 0) fail = errno;
    if (!fail) {
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      execve(exe.c_str(), argv, ev.data());
      fail = errno;
    }
    ssize_t n = write(report[1], &fail, sizeof fail);
    (void)n;
    _exit(127);
  }
  close(report[1]);
  int childErr = 0;
  ssize_t n = read(report[0], &childErr, sizeof childErr);
  close(report[0]);
  if (n == sizeof childErr) {
    waitpid(pid, nullptr, 0);
    return Wrapf(Errorf("%s", strerror(childErr)), "cannot start the client: %w");
  }
  return {};
}

}  // namespace quelt::shell
