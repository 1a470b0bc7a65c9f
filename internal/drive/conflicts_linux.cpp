// Who has a file open, found by reading every process's open descriptors
// under /proc (what fuser does); processes of other users stay unseen.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/drive/conflicts.h"

namespace quelt::drive {

namespace {

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::string commOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm.empty() ? "?" : comm;
}

bool holds(const std::string& pid, const std::string& path, const std::string& real) {
  std::string fds = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  char target[4096];
  while (dirent* e = ::readdir(d)) {
    if (!allDigits(e->d_name)) continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (t == path || t == real) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::vector<std::string> holdersOf(const std::string& path) {
  std::vector<std::string> out;
  std::string self = std::to_string(::getpid());
  // The links name the file as the kernel resolved it.
  std::string real = path;
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (!allDigits(e->d_name) || self == e->d_name) continue;
    std::string pid = e->d_name;
    if (holds(pid, path, real)) out.push_back(commOf(pid) + "[" + pid + "]");
  }
  ::closedir(proc);
  return out;
}

}  // namespace quelt::drive
