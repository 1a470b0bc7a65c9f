/*
 * Starts a program that runs on without its caller, with /dev/null as its standard streams and, if
 * asked, its own session, folder and environment. The arrays passed to the spawn call point into
 * strings owned by argv and envCopy, which must stay unchanged until it returns. A detached thread
 * then waits for the child, so it does not remain a zombie.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace quelt {

Result<pid_t> StartDetached(const std::vector<std::string>& argv, const DetachedOptions& opts) {
  if (argv.empty()) return Error::New("start: no program");
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> ev;
  char** envp = environ;
  // Without env the child inherits ours; a list that is set but empty gives it an empty
  // environment.
  if (opts.env) {
    envCopy = *opts.env;
    for (auto& e : envCopy) ev.push_back(e.data());
    ev.push_back(nullptr);
    envp = ev.data();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
  // Blocked and ignored signals would otherwise be inherited, so the child starts with none
  // blocked and all at their defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // A name with a slash is used as a path; a bare name is searched for in PATH.
  int rc = argv[0].find('/') != std::string::npos ? posix_spawn(&pid, av[0], &fa, &attr, av.data(), envp)
                                                    : posix_spawnp(&pid, av[0], &fa, &attr, av.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The spawn calls return the error number instead of setting errno.
  if (rc != 0) return Errorf("start %s: %s", argv[0].c_str(), strerror(rc));
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace quelt
