/*
 * Finds per-user folders from the environment, with fallbacks, creates folders, and works out the
 * running program's path. An XDG variable counts only when it holds an absolute path; otherwise
 * the state and configuration folders are built on HomeDir, whose error they pass on. SessionDir
 * goes further: it creates its folder and returns it only after checking type, owner and mode.
 * Nothing is cached, so each call reads the environment again.
 */
#include "internal/base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quelt {

namespace {
// An unset variable and an empty one look the same to callers.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string JoinPath(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    // One leading slash is dropped from later parts, so "/a/" and "/b" give "/a/b"; the first part
    // keeps its slash and stays absolute.
    out += (out.empty() ? p : (p.front() == '/' ? p.substr(1) : p));
  }
  return out;
}

Result<std::string> HomeDir() {
  std::string home = envOr("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving res null. The result points into
  // buf, so it is copied out.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return Error::New("no home folder is known");
}

Result<std::string> LocalAppData() {
  std::string d = envOr("XDG_STATE_HOME");
  if (!d.empty() && d[0] == '/') return d;
  auto [home, err] = HomeDir();
  if (err) return err;
  return JoinPath({home, ".local", "state"});
}

Result<std::string> RoamingAppData() {
  std::string d = envOr("XDG_CONFIG_HOME");
  if (!d.empty() && d[0] == '/') return d;
  auto [home, err] = HomeDir();
  if (err) return err;
  return JoinPath({home, ".config"});
}

Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one before the leading slash is
    // skipped.
    cur = path.substr(0, j);
    if (!cur.empty()) {
      if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return Errorf("mkdir %s: %s", cur.c_str(), strerror(errno));
      }
    }
    i = j + 1;
  }
  struct stat st;
  // EEXIST is also reported for a plain file, so the end result is checked. A link to a folder
  // passes.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("mkdir %s: not a folder", path.c_str());
  return {};
}

Result<std::string> SessionDir() {
  std::string base = envOr("XDG_RUNTIME_DIR");
  std::string dir = (!base.empty() && base[0] == '/') ? JoinPath({base, "quelt-client"})
                                                      : Format("/tmp/quelt-client-%u", static_cast<unsigned>(getuid()));
  // MakeDirs is needed only when this fails for another reason, such as a missing parent.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (auto err = MakeDirs(dir, 0700)) return err;
  }
  struct stat st;
  // lstat shows a link as a link, so it fails the folder test below.
  if (lstat(dir.c_str(), &st) != 0) return Errorf("session folder %s: %s", dir.c_str(), strerror(errno));
  // Another account's folder (or a link) in a shared place must not be used.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return Errorf("session folder %s is not a private folder of this user", dir.c_str());
  }
  return dir;
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return Errorf("cannot read /proc/self/exe: %s", strerror(errno));
  // readlink adds no terminating zero, so the length comes from n.
  return ProgramPathFromLink(std::string(buf.data(), static_cast<size_t>(n)));
}

std::string ProgramPathFromLink(std::string link) {
  const std::string deleted = " (deleted)";
  if (link.size() > deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0) {
    std::string path = link.substr(0, link.size() - deleted.size());
    // Without an executable at the shorter path the name is returned unchanged, which also keeps a
    // file really named that way.
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return link;
}

}  // namespace quelt
