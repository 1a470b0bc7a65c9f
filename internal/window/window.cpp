#include "internal/window/window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/base/paths.h"

namespace quelt::window {

namespace {

constexpr size_t kMaxFile = 64 << 10;

bool readInt32(const Json& j, const char* key, int32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;  // absent: stays 0
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

Json ToJson(const Pos& p) {
  Json j = Json::object();
  j["x"] = p.X;
  j["y"] = p.Y;
  return j;
}

std::string Path() {
  auto [dir, err] = LocalAppData();
  if (err || dir.empty()) return "";
  return JoinPath({dir, "Quelt", "Client", "window.json"});
}

std::optional<Pos> Load() {
  std::string path = Path();
  if (path.empty()) return std::nullopt;
  return LoadFrom(path);
}

Error Save(const Pos& p) {
  std::string path = Path();
  if (path.empty()) return {};
  return SaveTo(path, p);
}

std::optional<Pos> LoadFrom(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > kMaxFile) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > kMaxFile) return std::nullopt;
  auto [j, err] = JsonParse(text);
  if (err || !j.is_object()) return std::nullopt;
  Pos p;
  if (!readInt32(j, "x", p.X) || !readInt32(j, "y", p.Y)) return std::nullopt;
  return p;
}

Error SaveTo(const std::string& path, const Pos& p) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto err = MakeDirs(dir, 0700)) return err;
  std::string data = JsonDump(ToJson(p));
  // A new file renamed into place: a crash never leaves half a position.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Errorf("open %s: %s", tmp.c_str(), strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      unlink(tmp.c_str());
      return Errorf("write %s: %s", path.c_str(), strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Errorf("write %s: %s", path.c_str(), strerror(e));
  }
  return {};
}

}  // namespace quelt::window
