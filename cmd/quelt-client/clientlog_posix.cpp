// The log's time stamps, in local time to the millisecond.
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "cmd/quelt-client/clientlog.h"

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

}  // namespace quelt::shell
