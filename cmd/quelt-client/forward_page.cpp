#include "cmd/quelt-client/forward_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/paths.h"

namespace quelt::shell {

namespace {

std::mutex pageMu;
std::string writtenPage;  // removed at the end

std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string ForwardPageText(const std::string& url) {
  std::string u = escapeHTML(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\">\n"
         "<title>Quelt Corvel</title></head>\n"
         "<body><p><a href=\"" + u + "\">Quelt Corvel</a></p></body></html>\n";
}

Result<std::string> WriteForwardPage(const std::string& dir, const std::string& url) {
  std::string path = JoinPath({dir, "open.html"});
  std::string tmp = JoinPath({dir, "open.html.XXXXXX"});
  int fd = mkstemp(tmp.data());  // 0600, only ours
  if (fd < 0) return Errorf("open %s: %s", tmp.c_str(), strerror(errno));
  std::string text = ForwardPageText(url);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      unlink(tmp.c_str());
      return Errorf("write %s: %s", tmp.c_str(), strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0600) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Errorf("write %s: %s", path.c_str(), strerror(e));
  }
  return path;
}

Error OpenThroughForwardPage(const std::string& url, Error (*opener)(const std::string&)) {
  auto [dir, err] = SessionDir();
  if (err) return err;
  auto [path, werr] = WriteForwardPage(dir, url);
  if (werr) return werr;
  {
    std::lock_guard lock(pageMu);
    writtenPage = path;
  }
  return opener(path);
}

void RemoveForwardPage() {
  std::lock_guard lock(pageMu);
  if (!writtenPage.empty()) unlink(writtenPage.c_str());
  writtenPage.clear();
}

}  // namespace quelt::shell
