/*
 * Coordinates the desktop clients of one session through two flock files and a Unix stream socket,
 * all in the folder SessionDir gives. Running clients share the presence lock, so a failed try for
 * an exclusive one shows that a client runs; the instance lock is exclusive and admits a single
 * holder. That holder must take it before listening, because ListenSessionMessages unlinks
 * whatever socket is already there. A sender writes one line ended by a newline, which the
 * listening thread reads, filters and hands on.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmd/quelt-client/instance.h"
#include "internal/base/paths.h"

namespace quelt::shell {

namespace {

Result<std::string> sessionFile(const char* name) {
  auto [dir, err] = SessionDir();
  if (err) return err;
  return JoinPath({dir, name});
}

// The caller owns the descriptor, and a lock taken on it lasts until it is closed. O_CLOEXEC keeps
// a program started later from inheriting it and holding the lock after this process ends.
Result<int> openLockFile(const char* name) {
  auto [path, err] = sessionFile(name);
  if (err) return err;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), strerror(errno));
  return fd;
}

Result<sockaddr_un> socketAddress() {
  auto [path, err] = sessionFile("session.sock");
  if (err) return err;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path has 108 bytes on Linux: a path of 107 fits with its terminating zero, one of 108 is
  // refused rather than cut.
  if (path.size() >= sizeof a.sun_path) return Error::New("the session socket path is too long");
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

}  // namespace

Error HoldPresence() {
  auto [fd, err] = openLockFile("presence.lock");
  if (err) return err;
  // This waits if AnyInstanceRunning in another process has the file locked exclusively at that
  // moment; shared holders don't block each other.
  if (flock(fd, LOCK_SH) != 0) {
    int saved = errno;
    close(fd);
    return Errorf("presence lock: %s", strerror(saved));
  }
  return {};  // fd stays open, and so the lock held, until the process ends
}

SingleInstance TakeSingleInstance() {
  auto [fd, err] = openLockFile("instance.lock");
  if (err) return SingleInstance::Unavailable;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return SingleInstance::Acquired;
  // close may change errno, which still has to tell a lock held elsewhere from a real failure.
  int saved = errno;
  close(fd);
  return saved == EWOULDBLOCK ? SingleInstance::Taken : SingleInstance::Unavailable;
}

bool AnyInstanceRunning() {
  auto [path, err] = sessionFile("presence.lock");
  if (err) return false;
  // Without O_CREAT a presence file that doesn't exist fails to open and counts as no client
  // running.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Gaining the lock means nobody held it, and the close below gives it back. flock belongs to the
  // open file, not the process, so a caller that holds presence itself also gets true.
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

Error SendSessionMessage(const std::string& message) {
  auto [addr, err] = socketAddress();
  if (err) return err;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    close(fd);
    return Errorf("connect: %s", strerror(saved));
  }
  std::string line = message + "\n";
  // MSG_NOSIGNAL turns a peer that has gone into an error return instead of SIGPIPE.
  ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) return Error::New("the message could not be sent");
  return {};
}

Error ListenSessionMessages(std::function<void(const std::string&)> onMessage) {
  auto [addr, err] = socketAddress();
  if (err) return err;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", strerror(errno));
  unlink(addr.sun_path);  // a stale socket of an earlier run; we hold the instance lock
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    int saved = errno;
    close(fd);
    return Errorf("session socket: %s", strerror(saved));
  }
  // One thread serves connections in turn, so the next sender waits until onMessage returns.
  std::thread([fd, onMessage = std::move(onMessage)] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies the peer's user id, so the sender cannot choose it.
      bool same = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
      // A read gives up after 2 seconds, or a silent peer would hold up the connections behind it.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string line;
      char buf[64];
      // Reading ends at a newline or once 64 bytes are in; with 63 held, a last full read makes at
      // most 127.
      while (same && line.size() < 64 && line.find('\n') == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
      }
      close(c);
      if (!same) continue;
      if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
      if (line == "raise" || line == "quit") onMessage(line);
    }
  }).detach();
  return {};
}

}  // namespace quelt::shell
