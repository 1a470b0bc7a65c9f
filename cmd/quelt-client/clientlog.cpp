#include "cmd/quelt-client/clientlog.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/base/paths.h"

namespace quelt::shell {

std::string LogTimestamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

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
  struct stat st{};
  if (fstat(fileno(f), &st) != 0) {
    int saved = errno;
    fclose(f);
    return Errorf("stat %s: %s", path.c_str(), strerror(saved));
  }
  std::unique_ptr<RotatingLog> log(new RotatingLog());
  log->path_ = path;
  log->file_ = f;
  log->size_ = st.st_size;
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
    if (rename(path_.c_str(), old.c_str()) != 0) {
      unlink(old.c_str());
      rename(path_.c_str(), old.c_str());
    }
    file_ = fopen(path_.c_str(), "ae");
    size_ = 0;
    if (!file_) return;  // stays closed: lines still reach standard error
  }
  if (fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += static_cast<int64_t>(line.size());
  fflush(file_);
}

}  // namespace quelt::shell
