// The service runs as root: every file it starts must be one that only root
// can change, and so must every folder above it.
#include "internal/base/file.h"
#include "internal/service/service.h"

namespace quelt::service {

namespace {

// Starts with "; " because it is appended to the reason. A program without a slash works too:
// rfind gives npos, and npos + 1 is 0, so the whole text is the name.
std::string howToInstall(const std::string& program) {
  std::string name = program.substr(program.rfind('/') + 1);
  return Format(
      "; the service runs as root, so its program and every folder above it must be owned by root and writable by root "
      "alone: install the quelt-client package (tools/package.sh makes it), or install the program with `sudo install -D -o root -g root -m 0755 %s /opt/quelt-client/%s` and run `sudo "
      "/opt/quelt-client/%s install-service`",
      program.c_str(), name.c_str(), name.c_str());
}

}  // namespace

// Walks up from the resolved program: /opt/quelt-client/quelt-client, then /opt/quelt-client, /opt
// and /. The first path that fails a check ends the walk, and one that can't be examined is an
// error as well.
Error CheckRootOnly(const std::string& program) {
  auto [path, rerr] = RealPath(program);
  if (rerr) return rerr;
  constexpr unsigned kGroupWrite = 020, kOthersWrite = 002;
  for (;;) {
    auto [st, serr] = Lstat(path);
    if (serr) return serr;
    if (st.owner != 0) {
      return Errorf("refusing to install the service: %s is owned by user %u, not root%s", path.c_str(), st.owner,
                    howToInstall(program).c_str());
    }
    if (st.mode & (kGroupWrite | kOthersWrite)) {
      return Errorf("refusing to install the service: %s is writable by %s (mode %04o)%s", path.c_str(),
                    (st.mode & kOthersWrite) ? "every user" : "its group", st.mode, howToInstall(program).c_str());
    }
    if (path == "/") return {};
    auto slash = path.rfind('/');
    // For "/opt" the slash is at 0 and the part before it is empty, so the root is set by hand. It
    // is checked too before the loop ends.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace quelt::service
