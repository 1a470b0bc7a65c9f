/*
 * Wraps POSIX file calls so that a failed call comes back as an Error or Result carrying its
 * errno; the two yes-or-no queries return a plain bool. Free functions take paths and close what
 * they open before returning, while File owns one descriptor across calls until it is closed,
 * assigned over or destroyed. Whole-file reads stop at the caller's limit, and whole-file saves go
 * through a temporary file renamed into place. The stat variants all convert through infoOf, and
 * SysError builds the errors that ErrnoOf and IsNotExist later take apart.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/file.h"

namespace quelt {

const Error ErrFileTooLarge = Error::New("file too large");
const Error ErrNotRegularFile = Error::New("not a regular file");

// The number travels as a detail beside the text, so callers test it without parsing the message.
// Passing errnum in lets a caller save errno before cleanup calls overwrite it.
Error SysError(const char* op, const std::string& path, int errnum) {
  return Error::WithDetail(Format("%s %s: %s", op, path.c_str(), std::strerror(errnum)), SysErrno{errnum});
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e ? e->value : 0;
}

// ENOTDIR counts as well: looking up "f/x" where f is a plain file fails that way, and x does not
// exist then either.
bool IsNotExist(const Error& err) {
  int e = ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  // Non-blocking open: a FIFO in the file's place must not hang us.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Wrapf(ErrNotRegularFile, "read %s: %w", path.c_str());
  }
  // Refuses a large file before reading any of it. A size equal to the limit passes: 5 bytes fit a
  // limit of 5 but not one of 4.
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
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size from fstat is only a first guess: the file may grow, and files under /proc report
    // 0. The bytes actually read are therefore counted too.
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
  // Needed only for the folder sync at the end: "f" gives ".", "/f" gives "/", "a/b/f" gives
  // "a/b".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden and unique, so neither a reader of the folder nor a second writer
  // mistakes it for the real file.
  std::string tmp = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + name + ".tmp-XXXXXX";
  // mkstemp fills in the X's in place, so tmp names the real file from here on. It lies in the
  // target's folder because rename cannot cross file systems.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return SysError("create", tmp, errno);
  // The errno arrives by value, before close and unlink can disturb it. An fd of -1 means the
  // descriptor is already closed.
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, path, e);
  };
  // mkstemp creates the file with 0600; fchmod sets the exact mode, which the umask does not
  // reduce.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands for it; retrying could loop forever.
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a system crash could leave the new name with
  // incomplete content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int cfd = fd;
  // Cleared before close so that fail does not close the same number twice; another thread may
  // have been given it by then.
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

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.dir = S_ISDIR(st.st_mode);
  fi.regular = S_ISREG(st.st_mode);
  fi.link = S_ISLNK(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  fi.mode = static_cast<unsigned>(st.st_mode & 07777);
  fi.owner = static_cast<unsigned>(st.st_uid);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return fi;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return infoOf(st);
}

// Describes a link itself, so the link flag can be true here but not from Stat, which follows
// links.
Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return infoOf(st);
}

Result<FileInfo> StatFd(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", name, errno);
  return infoOf(st);
}

// A dangling link counts as present. Any lstat failure, such as a parent folder that may not be
// searched, gives false.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Names come in the order the system yields them, unsorted and without the folder's path.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SysError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

Error MakeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  return {};
}

Result<std::string> MakeTempDir(const std::string& pattern) {
  std::string path = pattern;
  // The pattern must end in XXXXXX; mkdtemp replaces that in this copy and creates the folder with
  // mode 0700.
  if (!::mkdtemp(path.data())) return SysError("create", pattern, errno);
  return path;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", to, errno);
  return {};
}

Result<std::string> RealPath(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return SysError("resolve", path, errno);
  return std::string(real);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its descriptor and leave it empty.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::OpenRead(const std::string& path, bool noFollow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return SysError("open", path, errno);
  return File(fd, path);
}

Result<File> File::CreateNew(const std::string& path, unsigned mode) {
  // O_EXCL makes the existence check and the creation one step. The umask applies to mode here,
  // unlike in WriteFileAtomic.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return SysError("create", path, errno);
  return File(fd, path);
}

Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SysError("stat", path_, errno);
  return infoOf(st);
}

// Leaves the file position alone. It may return fewer bytes than asked for, and returns 0 at the
// end of the file.
Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) const {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysError("read", path_, errno);
    return static_cast<size_t>(r);
  }
}

// Writes from the current position; after an error, part of the data may already be in the file.
Error File::WriteAll(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return SysError("write", path_, w < 0 ? errno : EIO);
    off += static_cast<size_t>(w);
  }
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return SysError("sync", path_, errno);
  return {};
}

Error File::Close() {
  int fd = fd_;
  // Given up before close, so a second Close succeeds without effect and the destructor does not
  // close the number again.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return SysError("close", path_, errno);
  return {};
}

}  // namespace quelt
