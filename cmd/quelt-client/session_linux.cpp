/*
 * Finds the graphical session at the seat and a process in it whose user and environment a
 * launcher can borrow. ActiveGraphicalSession runs loginctl twice, first for the seat's active
 * session and then for that session's properties. FindShellProcess scans /proc for a process of
 * that user with a display, reading each candidate through ProcessEnvironment. Processes may end
 * during the scan, so a failed read skips one rather than stopping the search.
 */
#include "cmd/quelt-client/session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/encoding.h"

namespace quelt::shell {

namespace {

// "Name=value" lines of `loginctl show-*`.
Result<std::map<std::string, std::string>> loginctlShow(const std::string& loginctl, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {loginctl};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.newSession = false;
  auto [out, err] = RunProcess(argv, o);
  if (err) return err;
  // On failure the command's own output becomes the error text, trimmed of its line end.
  if (out.code != 0) return Errorf("loginctl: %s", std::string(TrimSpace(out.text)).c_str());
  std::map<std::string, std::string> props;
  size_t start = 0;
  while (start < out.text.size()) {
    size_t end = out.text.find('\n', start);
    if (end == std::string::npos) end = out.text.size();
    std::string line = out.text.substr(start, end - start);
    // The split is at the first "=", so a value may contain more of them; lines without one are
    // dropped.
    if (auto eq = line.find('='); eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return props;
}

}  // namespace

Result<std::vector<std::string>> ProcessEnvironment(pid_t pid) {
  auto [all, err] = ReadFileLimited("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (err) return err;
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    // Entries in environ end with a zero byte; empty ones are left out.
    if (end > start) out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

bool hasDisplay(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    // The sizes 8 and 16 are the lengths of the prefixes, so a variable that is set but empty
    // doesn't count as a display.
    if ((e.rfind("DISPLAY=", 0) == 0 && e.size() > 8) || (e.rfind("WAYLAND_DISPLAY=", 0) == 0 && e.size() > 16)) return true;
  }
  return false;
}

// The logind session a process's control group names ("session-c2.scope"),
// or empty when it names none.
std::string sessionOf(pid_t pid) {
  auto [text, err] = ReadFileLimited("/proc/" + std::to_string(pid) + "/cgroup", 1 << 16);
  if (err) return "";
  auto at = text.find("/session-");
  if (at == std::string::npos) return "";
  // Skips the 9 characters of "/session-": a path ending in "/session-c2.scope" yields "c2".
  at += 9;
  auto end = text.find(".scope", at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

}  // namespace

Result<std::optional<GraphicalSession>> ActiveGraphicalSession(const std::string& given) {
  std::string loginctl = given;
  if (loginctl.empty()) {
    for (const char* p : {"/usr/bin/loginctl", "/bin/loginctl"}) {
      if (::access(p, X_OK) == 0) loginctl = p;
      if (!loginctl.empty()) break;
    }
    if (loginctl.empty()) return Error::New("loginctl not found");
  }
  auto [seat, err] = loginctlShow(loginctl, {"show-seat", "seat0", "--property=ActiveSession"});
  if (err) return err;
  const std::string id = seat["ActiveSession"];
  // No active session is an answer, not an error. The difference matters to a caller that searches
  // more widely only when logind could not be asked.
  if (id.empty()) return std::optional<GraphicalSession>();
  auto [s, serr] = loginctlShow(loginctl, {"show-session", id, "--property=User", "--property=Type", "--property=Class",
                                           "--property=Active"});
  if (serr) return serr;
  const std::string& type = s["Type"];
  // A greeter's session (the login screen) is no user's desktop.
  if (s["Class"] != "user" || s["Active"] != "yes" || (type != "x11" && type != "wayland" && type != "mir")) {
    return std::optional<GraphicalSession>();
  }
  char* end = nullptr;
  unsigned long uid = std::strtoul(s["User"].c_str(), &end, 10);
  // strtoul accepts an empty string without complaint, hence the separate test; *end catches
  // trailing text, as in "1000x".
  if (s["User"].empty() || *end) return Errorf("loginctl: session %s has no user id", id.c_str());
  return std::optional<GraphicalSession>(GraphicalSession{id, static_cast<uid_t>(uid)});
}

pid_t FindShellProcess(const std::optional<GraphicalSession>& active) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  const uid_t me = getuid();
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    // Names that are not numbers, such as "self", leave *end set and are skipped, as are process 1
    // and this process.
    if (*end || pid <= 1 || pid == getpid()) continue;
    struct stat st;
    if (stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0) continue;
    if (active) {
      if (st.st_uid != active->uid) continue;
      std::string session = sessionOf(static_cast<pid_t>(pid));
      // A process whose control group names no session is still accepted on its user id alone.
      if (!session.empty() && session != active->id) continue;
    } else if (st.st_uid == 0 || (me != 0 && st.st_uid != me)) {
      continue;
    }
    auto env = ProcessEnvironment(static_cast<pid_t>(pid));
    if (env.err || !hasDisplay(env.value)) continue;
    // The lowest id is tracked explicitly, so the result doesn't depend on the order in which
    // readdir lists processes.
    if (found == 0 || pid < found) found = static_cast<pid_t>(pid);
  }
  closedir(d);
  return found;
}

}  // namespace quelt::shell
