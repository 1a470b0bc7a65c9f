/*
 * Appends the line end before writing, continues after a partial write, and drops the rest once a
 * write fails.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <string>

namespace quelt {

void LogToStderr(std::string_view message) {
  std::string line(message);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quelt
