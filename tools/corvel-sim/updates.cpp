// The download server of the client's updates: a folder of packages served
// under "/updates/", with a release manifest made from them unless the
// folder holds a manifest.json of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

namespace {

// Answers requests under one path prefix from the folder named by updatesDir. A package name
// streams that file's bytes. The name manifest.json, when the folder holds no such file, gets a
// JSON list built during the request: names are filtered by the version they carry, sorted newest
// first, and each file is hashed in full. Nothing is kept between requests, so a package added to
// the folder shows up in the next manifest.
constexpr const char* kProduct = "quelt-client-linux";

// Closes the descriptor on every way out of a function. A negative value means there is nothing to
// close, which covers both a failed open and a descriptor already handed on.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// "quelt-client_<version>_<arch>.deb" gives the version; other names none.
std::string versionOf(const std::string& name) {
  const std::string prefix = "quelt-client_";
  // The length test runs before size() - 4 is used, so the subtraction cannot wrap on a short
  // name, and the prefix and suffix cannot overlap.
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 4 || name.substr(name.size() - 4) != ".deb") return "";
  std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  auto us = mid.find('_');
  // "quelt-client_1.4.0_amd64.deb" leaves "1.4.0_amd64" in mid and so gives "1.4.0". Without a
  // second underscore the result is empty, and manifestOf leaves the file out.
  return us == std::string::npos ? "" : mid.substr(0, us);
}

// Dotted numbers compared as numbers; what does not parse sorts first.
bool versionLess(const std::string& a, const std::string& b) {
  // "1.10.0" becomes {1, 10, 0} and "1.9.2" becomes {1, 9, 2}, so the vector comparison puts 1.9.2
  // first, where plain text would not. A shorter version sorts before a longer one it begins, as
  // 1.2 before 1.2.0.
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    size_t at = 0;
    // The bound is inclusive so that a trailing dot still yields a last, empty part, which atoll
    // reads as 0.
    while (at <= v.size()) {
      size_t dot = v.find('.', at);
      out.push_back(std::atoll(v.substr(at, dot == std::string::npos ? std::string::npos : dot - at).c_str()));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return out;
  };
  return parts(a) < parts(b);
}

Result<std::string> sha256Of(const std::string& path) {
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Errorf("open %s: %s", path.c_str(), strerror(errno));
  Sha256Hasher h;
  // Reading in 64 KiB pieces keeps memory use the same whatever the package size.
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    // A signal can interrupt the read before any data arrives; that is no file error, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", path.c_str(), strerror(errno));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), size_t(n)));
  }
  auto d = h.Final();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Every package in the folder, newest first, as manifest entries.
Result<Json> manifestOf(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Errorf("open %s: %s", dir.c_str(), strerror(errno));
  std::vector<std::pair<std::string, std::string>> found;  // version, file
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::string v = versionOf(name);
    if (!v.empty()) found.emplace_back(v, name);
  }
  ::closedir(d);
  // The arguments are swapped to get descending order. Files of equal version, such as two
  // architectures, come in no fixed order.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return versionLess(y.first, x.first); });
  Json list = Json::array();
  for (const auto& [version, file] : found) {
    std::string path = dir + "/" + file;
    struct stat st{};
    // A directory with a package's name, or a file that vanished since the listing, is skipped
    // instead of failing the manifest.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto [sum, err] = sha256Of(path);
    // A package that cannot be read fails the whole manifest, and the route answers 500 rather
    // than a partial list.
    if (err) return err;
    list.push_back(Json{{"file", file}, {"product", kProduct}, {"version", version}, {"sha256", sum},
                        {"size", int64_t(st.st_size)}, {"hidden", false}});
  }
  return list;
}

void serveFile(Resp& resp, const std::string& path, const std::string& type) {
  OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  // The checks are made on the open descriptor, not the path, so the type and size belong to the
  // very file that is streamed. A symbolic link already failed in open because of O_NOFOLLOW.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return resp.SendError(404, "notFound");
  resp.status = 200;
  resp.SetHeader("Content-Type", type);
  resp.SetHeader("Cache-Control", "no-store");
  // Ownership passes to StreamFile here; the -1 left behind keeps OwnedFd from closing the
  // descriptor during the transfer.
  resp.StreamFile(std::exchange(f.fd, -1), 0, st.st_size);
}

}  // namespace

void AddUpdateRoutes(Sim::State& st) {
  if (st.opts.updatesDir.empty()) return;
  st.routes.push_back({"GET", "/updates/", true, Guard::None, [](Call& c) {
                         const std::string dir = c.st.opts.updatesDir;
                         std::string name = c.req.rel.substr(std::string("/updates/").size());
                         // The name must be a single path component. Refusing a leading dot covers
                         // ".." as well as hidden files, and the empty test must come before
                         // name[0].
                         if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
                           return c.resp.SendError(404, "notFound");
                         }
                         struct stat s{};
                         if (name == "manifest.json" && ::stat((dir + "/manifest.json").c_str(), &s) != 0) {
                           auto [list, err] = manifestOf(dir);
                           if (err) return c.resp.SendError(500, "manifest");
                           c.resp.status = 200;
                           c.resp.SetHeader("Content-Type", "application/json");
                           c.resp.SetHeader("Cache-Control", "no-store");
                           c.resp.body = JsonDump(list);
                           return;
                         }
                         serveFile(c.resp, dir + "/" + name,
                                   name.size() > 4 && name.substr(name.size() - 4) == ".deb"
                                       ? "application/vnd.debian.binary-package"
                                       : "application/octet-stream");
                       }});
}

}  // namespace quelt::corvelsim
