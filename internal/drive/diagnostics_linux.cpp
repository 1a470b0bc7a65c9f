// The diagnostic report's facts on Linux: uname, os-release, libfuse3's own
// version, /dev/fuse, fusermount3, mountinfo, and an entry's placeholder
// state: the attribute the layer answers on its mounts, or the record kept
// in the stored tree.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "internal/base/file.h"
#include "internal/drive/cfapi/store_linux.h"
#include "internal/drive/diagnostics_platform.h"

namespace quelt::drive::platform {

namespace {

// Collects facts by asking the system directly, with each failure kept in its own field so that
// one missing tool does not hide the others. Entry picks one of two sources of placeholder state:
// on a FUSE mount it asks for the attribute answered there, elsewhere it reads the record kept
// with the stored entry. stateKnown stays false when neither source can answer, which keeps "not a
// placeholder" apart from "cannot tell".
constexpr long kFuseMagic = 0x65735546;

std::string osRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto [text, err] = ReadFileLimited(path, 64 << 10);
    if (err) continue;
    std::istringstream in(text);
    // A file that can be read but has no PRETTY_NAME line falls through to the next path too.
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = line.substr(12);
      // Quotes go only as a matching pair, and the size test keeps a lone quote from counting as
      // both ends. Escapes inside the value stay as written.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

Result<std::string> libfuseVersion() {
  void* h = ::dlopen("libfuse3.so.3", RTLD_LAZY | RTLD_LOCAL);
  if (!h) return Error::New(::dlerror());
  using VersionFn = const char* (*)();
  auto pkg = reinterpret_cast<VersionFn>(::dlsym(h, "fuse_pkgversion"));
  // The text is copied into v before dlclose, because the library's string may vanish with the
  // library.
  std::string v = pkg ? std::string("libfuse3 ") + pkg() : "libfuse3 (version not reported)";
  ::dlclose(h);
  return v;
}

Result<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty PATH element, which a shell takes as the current folder, is skipped here.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error::New(Format("%s is not on PATH (install fuse3)", name.c_str()));
}

}  // namespace

MachineFacts Machine() {
  MachineFacts f;
  struct utsname u {};
  if (::uname(&u) == 0) f.kernel = Format("%s %s %s (%s)", u.sysname, u.release, u.version, u.machine);
  f.distribution = osRelease();
  f.libfuse = libfuseVersion();
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    f.devFuse = SysError("open", "/dev/fuse", errno);
  } else {
    ::close(fd);
  }
  f.fusermount = findOnPath("fusermount3");
  return f;
}

Result<std::string> Mountinfo() { return ReadFileLimited("/proc/self/mountinfo", 16 << 20); }

Result<EntryMetadata> Entry(const std::string& path) {
  EntryMetadata m;
  struct stat st {};
  // lstat looks at a link itself, so a dangling link still has an entry to report.
  if (::lstat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  m.dir = S_ISDIR(st.st_mode);
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) == 0 && static_cast<long>(sf.f_type) == kFuseMagic) {
    char buf[256];
    ssize_t n = ::lgetxattr(path.c_str(), cfapi::store::kStateAttr, buf, sizeof buf);
    // ENODATA passes through as an answer: the state stays empty but counts as known, so the entry
    // is no placeholder.
    if (n >= 0) {
      m.state.assign(buf, static_cast<size_t>(n));
    } else if (errno != ENODATA) {
      if (errno == ENOTSUP) return m;  // another FUSE file system
      return SysError("getxattr", path, errno);
    }
    m.stateKnown = true;
    return m;
  }
  if (S_ISLNK(st.st_mode)) {
    m.stateKnown = true;  // the layer keeps no record on a link
    return m;
  }
  // Without extended attributes there can be no record to read.
  if (::lgetxattr(path.c_str(), cfapi::store::kRecordAttr, nullptr, 0) < 0 && errno == ENOTSUP) return m;
  auto [rec, err] = cfapi::store::ReadRecord(path);
  if (err) return err;
  m.stateKnown = true;
  // No record leaves the state empty yet known, the same result as ENODATA on a mount.
  if (rec) m.state = cfapi::store::StateWords(*rec, m.dir);
  return m;
}

}  // namespace quelt::drive::platform
