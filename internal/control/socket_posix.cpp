/*
 * Guards the control socket through the file system and the kernel's record of the peer.
 * PrepareSocketFolder and ClearStaleSocket belong before the bind, OpenSocketToAll after it, and
 * the inode it returns is what RemoveOwnSocket later needs.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/paths.h"
#include "internal/control/socket.h"

namespace quelt::control::detail {

// The kernel supplies these credentials, so the other side cannot make them up in its messages.
Result<SocketPeer> PeerOf(int socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::New(strerror(errno));
  return SocketPeer{static_cast<long>(cred.pid), static_cast<unsigned>(cred.uid)};
}

Error PrepareSocketFolder(const std::string& dir) {
  if (auto err = MakeDirs(dir, 0755)) return Wrapf(err, "creating %s: %w", dir.c_str());
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder is rejected below.
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("%s: %s", dir.c_str(), strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a folder", dir.c_str());
  if (st.st_uid != ::geteuid()) return Errorf("%s belongs to user %u, not to the service's account", dir.c_str(), st.st_uid);
  // 022 is write access for group and others. A folder with 0775 becomes 0755, while one with 0700
  // is left alone.
  if ((st.st_mode & 022) != 0 && ::chmod(dir.c_str(), st.st_mode & 0755) != 0) {
    return Errorf("%s is writable by others and cannot be fixed: %s", dir.c_str(), strerror(errno));
  }
  return {};
}

Error ClearStaleSocket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return Errorf("%s exists and is not a socket", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A connection succeeds only if some process is listening; a socket file left by an ended
    // process refuses it.
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (live) return Errorf("another VPN service is already serving %s", path.c_str());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("removing the old socket %s: %s", path.c_str(), strerror(errno));
  return {};
}

Result<uint64_t> OpenSocketToAll(const std::string& path) {
  // On Linux, connecting to a Unix socket needs write permission on its file.
  if (::chmod(path.c_str(), 0666) != 0) return Errorf("chmod %s: %s", path.c_str(), strerror(errno));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return uint64_t{0};
  return static_cast<uint64_t>(st.st_ino);
}

void RemoveOwnSocket(const std::string& path, uint64_t id) {
  struct stat st{};
  // A service started later may have put its own socket at this path; its differing inode keeps it
  // from being removed.
  if (id && ::lstat(path.c_str(), &st) == 0 && st.st_ino == id && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace quelt::control::detail
