// The sign-in entry as an XDG autostart desktop entry.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/autostart/autostart.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"

namespace quelt::autostart {

namespace {

constexpr const char* kFileName = "quelt-client.desktop";

// A key's value with the string escapes of desktop entries undone.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// The values of the [Desktop Entry] group.
struct Entry {
  std::string exec;
  bool hidden = false;
  bool disabled = false;  // X-GNOME-Autostart-enabled=false
};

bool readEntry(const std::string& path, Entry& e) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  bool inGroup = false;
  while (std::getline(f, line)) {
    std::string_view l = TrimSpace(line);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      inGroup = l == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(l.substr(0, eq));
    std::string value = unescapeValue(TrimSpace(l.substr(eq + 1)));
    if (key == "Exec") e.exec = value;
    else if (key == "Hidden") e.hidden = value == "true";
    else if (key == "X-GNOME-Autostart-enabled") e.disabled = value == "false";
  }
  return true;
}

Error writeFileAtomically(const std::string& path, const std::string& text) {
  if (auto err = WriteFileAtomic(path, text, 0644)) return Wrapf(err, "autostart: %w");
  return {};
}

}  // namespace

bool Supported() { return true; }

Result<std::string> EntryPath() {
  auto [dir, err] = RoamingAppData();
  if (err) return Wrapf(err, "autostart: no configuration folder: %w");
  return JoinPath({dir, "autostart", kFileName});
}

std::string ExecLine(std::string_view program) {
  // Quoting rules of the Exec key: inside double quotes, '"', '`', '$' and
  // '\' take a backslash; '%' is doubled so it is not a field code. Then the
  // general string escape doubles every backslash once more.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" ";
  quoted += kFlag;
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool Enabled() {
  auto [path, err] = EntryPath();
  if (err) return false;
  Entry e;
  if (!readEntry(path, e)) return false;
  return !TrimSpace(e.exec).empty() && !e.hidden && !e.disabled;
}

Error Set(bool on) {
  auto [path, err] = EntryPath();
  if (err) return err;
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("autostart: cannot remove %s: %s", path.c_str(), strerror(errno));
    }
    return {};
  }
  auto [program, perr] = ExecutablePath();
  if (perr) return Wrapf(perr, "autostart: cannot find the program: %w");
  for (unsigned char c : program) {
    // A line break or other control character cannot be written in an entry.
    if (c < 0x20 || c == 0x7f) return Errorf("autostart: the program path %s cannot be written in an entry", program.c_str());
  }
  auto slash = path.rfind('/');
  if (auto merr = MakeDirs(path.substr(0, slash), 0700)) return Wrapf(merr, "autostart: %w");
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quelt Client\n"
      "Comment=Start the Quelt client in the notification area\n"
      "Exec=" + ExecLine(program) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomically(path, text);
}

}  // namespace quelt::autostart
