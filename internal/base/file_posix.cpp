#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"

namespace quelt {

const Error ErrFileTooLarge = Error::New("file too large");
const Error ErrNotRegularFile = Error::New("not a regular file");

Error SysError(const char* op, const std::string& path, int errnum) {
  return Error::WithDetail(Format("%s %s: %s", op, path.c_str(), std::strerror(errnum)), SysErrno{errnum});
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e ? e->value : 0;
}

bool IsNotExist(const Error& err) {
  int e = ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  // Non-blocking open: a FIFO in the file's place must not hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Wrapf(ErrNotRegularFile, "read %s: %w", path.c_str());
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return Wrapf(ErrFileTooLarge, "read %s: %w", path.c_str());
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      return Wrapf(ErrFileTooLarge, "read %s: %w", path.c_str());
    }
  }
  ::close(fd);
  return text;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden and unique, so neither a reader of the folder nor a second writer
  // mistakes it for the real file.
  std::string tmp = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + name + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return SysError("create", tmp, errno);
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, path, e);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  int cfd = fd;
  fd = -1;
  if (::close(cfd) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable; a failure here does not undo the save.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace quelt
