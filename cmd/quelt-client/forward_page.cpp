#include "cmd/quelt-client/forward_page.h"

#include <mutex>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace quelt::shell {

namespace {

std::mutex pageMu;
std::string writtenPage;  // removed at the end

}  // namespace

std::string ForwardPageText(const std::string& url) {
  std::string u = HtmlEscape(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\">\n"
         "<title>Quelt Corvel</title></head>\n"
         "<body><p><a href=\"" + u + "\">Quelt Corvel</a></p></body></html>\n";
}

Result<std::string> WriteForwardPage(const std::string& dir, const std::string& url) {
  std::string path = JoinPath({dir, "open.html"});
  if (auto err = WriteFileAtomic(path, ForwardPageText(url), 0600)) return err;  // only ours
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
  if (!writtenPage.empty()) (void)RemoveFile(writtenPage);
  writtenPage.clear();
}

}  // namespace quelt::shell
