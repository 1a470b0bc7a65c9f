/*
 * Stores a window position as a small JSON file and reads it back. Load and Save work out the
 * default path and hand over to LoadFrom and SaveTo, which do the file work. Loading turns every
 * failure into "no position", while saving returns its error to the caller.
 */
#include "internal/window/window.h"

#include <limits>

#include "internal/base/file.h"
#include "internal/base/paths.h"

namespace quelt::window {

namespace {

constexpr size_t kMaxFile = 64 << 10;

bool readInt32(const Json& j, const char* key, int32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;  // absent: stays 0
  if (!it->is_number_integer()) return false;
  // Unsigned values are compared as uint64_t first, since one above the int64_t range would change
  // its value in get<int64_t>.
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
  auto [text, rerr] = ReadFileLimited(path, kMaxFile);
  if (rerr) return std::nullopt;
  auto [j, err] = JsonParse(text);
  if (err || !j.is_object()) return std::nullopt;
  // Filled locally, so a good x followed by a bad y yields no position rather than half of one.
  Pos p;
  if (!readInt32(j, "x", p.X) || !readInt32(j, "y", p.Y)) return std::nullopt;
  return p;
}

Error SaveTo(const std::string& path, const Pos& p) {
  size_t slash = path.rfind('/');
  // "window.json" gives ".", "/window.json" gives "/" and "/a/b/window.json" gives "/a/b".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto err = MakeDirs(dir, 0700)) return err;
  return WriteFileAtomic(path, JsonDump(ToJson(p)), 0600);
}

}  // namespace quelt::window
