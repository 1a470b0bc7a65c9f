/*
 * Starts child programs through posix_spawn, feeds them input and collects their output and exit
 * codes. Input is written whole into a pipe before the child exists, and the pipe's read end then
 * becomes the child's standard input. The detached and the piped start both go through spawn and
 * close their own copies of the child's descriptors right after it, on success and failure alike.
 * Pipes are created close-on-exec, so a child keeps just the ends that spawn duplicates for it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/process.h"

extern char** environ;

namespace quelt {

const Error ErrInputTooLarge = Error::New("start: the input does not fit in a pipe");

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An input pipe already holding data: its read end, or an error.
Result<int> inputPipe(std::string_view data) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("creating input pipe: %s", std::strerror(errno));
  // A refused enlargement needs no check here: the non-blocking write below then comes up short
  // and is reported.
  if (static_cast<size_t>(::fcntl(in[1], F_GETPIPE_SZ)) < data.size()) {
    (void)::fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(data.size()));
  }
  (void)::fcntl(in[1], F_SETFL, O_NONBLOCK);
  // Closing the write end after this lets the child see end of input once it has read the data.
  ssize_t wrote = ::write(in[1], data.data(), data.size());
  ::close(in[1]);
  // A full pipe gives a partial count, say 65536 of 70000 bytes, or -1; both count as too large.
  if (wrote != static_cast<ssize_t>(data.size())) {
    ::close(in[0]);
    return ErrInputTooLarge;
  }
  return in[0];
}

// Starts argv with standard input from inFd (or /dev/null) and both output
// streams on outFd (or /dev/null), every signal at its default and none blocked.
Result<ProcessId> spawn(const std::vector<std::string>& argv, const ProcessOptions& opts, int inFd, int outFd) {
  if (argv.empty()) return Error::New("start: no program");
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  // av and ev hold bare pointers into argv and envCopy, so both must stay alive and unchanged
  // until posix_spawn returns.
  std::vector<std::string> envCopy;
  std::vector<char*> ev;
  char** envp = environ;
  if (opts.env) {
    envCopy = *opts.env;
    for (auto& e : envCopy) ev.push_back(e.data());
    ev.push_back(nullptr);
    envp = ev.data();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // dup2 onto itself clears close-on-exec in the child alone.
  if (opts.keepFd > 2) posix_spawn_file_actions_adddup2(&fa, opts.keepFd, opts.keepFd);
  // Runs in the child before the program is executed, so a relative argv[0] such as "bin/tool" is
  // looked up under opts.dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An ignored signal stays ignored across exec; without the reset a parent that ignores SIGPIPE
  // would pass that on to its children.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = argv[0].find('/') != std::string::npos ? posix_spawn(&pid, av[0], &fa, &attr, av.data(), envp)
                                                    : posix_spawnp(&pid, av[0], &fa, &attr, av.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not the place to look.
  if (rc != 0) return Errorf("start %s: %s", argv[0].c_str(), std::strerror(rc));
  return static_cast<ProcessId>(pid);
}

}  // namespace

int WaitProcess(ProcessId pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is repeated; another failure, such as a child already reaped, gives the
    // same -1 as a death by signal.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<ProcessId> StartDetached(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in = -1;
  if (!opts.input.empty()) {
    auto [fd, err] = inputPipe(opts.input);
    if (err) return err;
    in = fd;
  }
  auto [pid, err] = spawn(argv, opts, in, -1);
  closeFd(in);
  if (err) return err;
  // Someone has to wait for the child or it stays a zombie, so a thread of its own does.
  std::thread([pid = pid] { (void)WaitProcess(pid); }).detach();
  return pid;
}

Result<PipedProcess> StartPiped(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in = -1;
  if (!opts.input.empty()) {
    auto [fd, err] = inputPipe(opts.input);
    if (err) return err;
    in = fd;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first because closing the input pipe may overwrite errno.
    int e = errno;
    closeFd(in);
    return Errorf("creating output pipe: %s", std::strerror(e));
  }
  auto [pid, err] = spawn(argv, opts, in, out[1]);
  // The parent's write end must go as well: while it is open, a reader never reaches the end of
  // the output.
  closeFd(in);
  ::close(out[1]);
  if (err) {
    ::close(out[0]);
    return err;
  }
  return PipedProcess{pid, out[0]};
}

Result<RunOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  auto [p, err] = StartPiped(argv, opts);
  if (err) return err;
  // Output is drained before waiting. The other way round, a child blocked on a full pipe would
  // never exit.
  RunOutput o;
  char buf[4096];
  while (size_t n = p.ReadOutput(buf, sizeof buf)) o.text.append(buf, n);
  p.CloseOutput();
  o.code = WaitProcess(p.pid);
  return o;
}

size_t PipedProcess::ReadOutput(char* buf, size_t n) const {
  for (;;) {
    ssize_t r = ::read(output, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? 0 : static_cast<size_t>(r);
  }
}

void PipedProcess::CloseOutput() { closeFd(output); }

ProcessId CurrentProcess() { return ::getpid(); }

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

}  // namespace quelt
