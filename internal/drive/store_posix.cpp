// Stored files through POSIX descriptors.
#include "internal/drive/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::drive {

Result<std::vector<StoredEntry>> ListStoredFolder(int fd, const std::string& name) {
  // A descriptor of its own, so the caller's keeps its position and is not
  // closed with the listing.
  int dfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("opendir", name, errno);
  DIR* d = ::fdopendir(dfd);
  // Until fdopendir succeeds the new descriptor is still ours to close, and errno is saved first
  // because close may overwrite it.
  if (!d) {
    int e = errno;
    ::close(dfd);
    return SysError("opendir", name, e);
  }
  std::vector<StoredEntry> out;
  while (dirent* e = ::readdir(d)) {
    StoredEntry se;
    se.name = e->d_name;
    if (se.name == "." || se.name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems leave the kind out of the listing, so it is looked up without following
    // links. DT_SOCK stands for everything that is not a folder, file or link; if the lookup
    // fails, the kind stays unknown and no flag is set.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_SOCK;
      }
    }
    se.dir = type == DT_DIR;
    se.link = type == DT_LNK;
    se.other = type != DT_DIR && type != DT_REG && type != DT_LNK && type != DT_UNKNOWN;
    out.push_back(std::move(se));
  }
  ::closedir(d);
  return out;
}

Result<size_t> StoredReadAt(int fd, char* buf, size_t n, int64_t off, const std::string& name) {
  while (true) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SysError("read", name, errno);
  }
}

Result<size_t> StoredRead(int fd, char* buf, size_t n, const std::string& name) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return SysError("read", name, errno);
  }
}

Error StoredRewind(int fd, const std::string& name) {
  // lseek returns the new offset, so anything but 0 is a failure.
  if (::lseek(fd, 0, SEEK_SET) != 0) return SysError("seek", name, errno);
  return {};
}

bool StoredHoldsData(int fd) {
  // ENXIO means no data from offset 0 to the end, which also covers an empty file. Success leaves
  // the position at the first data, so a StoredRead afterwards needs StoredRewind first.
  off_t at = ::lseek(fd, 0, SEEK_DATA);
  return at >= 0 || errno != ENXIO;
}

}  // namespace quelt::drive
