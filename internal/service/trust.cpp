// The service runs as root: every file it starts must be one that only root
// can change, and so must every folder above it.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/service/service.h"

namespace quelt::service {

namespace {

std::string howToInstall(const std::string& program) {
  std::string name = program.substr(program.rfind('/') + 1);
  return Format(
      "; the service runs as root, so its program and every folder above it must be owned by root and writable by root "
      "alone: install the quelt-client package (tools/package.sh makes it), or install the program with `sudo install -D -o root -g root -m 0755 %s /opt/quelt-client/%s` and run `sudo "
      "/opt/quelt-client/%s install-service`",
      program.c_str(), name.c_str(), name.c_str());
}

}  // namespace

Error CheckRootOnly(const std::string& program) {
  char real[PATH_MAX];
  if (!::realpath(program.c_str(), real)) return SysError("resolve", program, errno);
  std::string path = real;
  for (;;) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
    if (st.st_uid != 0) {
      return Errorf("refusing to install the service: %s is owned by user %u, not root%s", path.c_str(),
                    static_cast<unsigned>(st.st_uid), howToInstall(program).c_str());
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return Errorf("refusing to install the service: %s is writable by %s (mode %04o)%s", path.c_str(),
                    (st.st_mode & S_IWOTH) ? "every user" : "its group", static_cast<unsigned>(st.st_mode & 07777),
                    howToInstall(program).c_str());
    }
    if (path == "/") return {};
    auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace quelt::service
