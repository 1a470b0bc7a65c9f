#include "cmd/quelt-client/clientlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/paths.h"

namespace quelt::shell {

Result<std::string> ClientLogPath() {
  auto [dir, err] = LocalAppData();
  if (err) return Error::New("no local application data folder for the log");
  return JoinPath({dir, "Quelt", "Client", "quelt-client.log"});
}

Result<std::unique_ptr<RotatingLog>> RotatingLog::Open(const std::string& path, int64_t limit) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(path.substr(0, slash), 0700)) return err;
  }
  FILE* f = fopen(path.c_str(), "ae");
  if (!f) return Errorf("open %s: %s", path.c_str(), strerror(errno));
  // What the file holds already counts towards the limit.
  long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  if (size < 0) {
    int saved = errno;
    fclose(f);
    return Errorf("stat %s: %s", path.c_str(), strerror(saved));
  }
  std::unique_ptr<RotatingLog> log(new RotatingLog());
  log->path_ = path;
  log->file_ = f;
  log->size_ = size;
  log->limit_ = limit;
  return log;
}

RotatingLog::~RotatingLog() {
  if (file_) fclose(file_);
}

void RotatingLog::Write(std::string_view message) {
  std::string line = LogTimestamp();
  line += ' ';
  line.append(message);
  line += '\n';
  std::lock_guard lock(mu_);
  if (!file_) return;
  if (size_ + static_cast<int64_t>(line.size()) > limit_) {
    fclose(file_);
    file_ = nullptr;
    std::string old = path_ + ".1";
    if (std::rename(path_.c_str(), old.c_str()) != 0) {
      (void)RemoveFile(old);
      std::rename(path_.c_str(), old.c_str());
    }
    file_ = fopen(path_.c_str(), "ae");
    size_ = 0;
    if (!file_) return;  // stays closed: lines still reach standard error
  }
  if (fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += static_cast<int64_t>(line.size());
  fflush(file_);
}

}  // namespace quelt::shell
