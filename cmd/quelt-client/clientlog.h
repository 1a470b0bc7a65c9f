// The client log: one file with a single previous generation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::shell {

inline constexpr int64_t kLogLimit = 8 * 1024 * 1024;

class RotatingLog {
 public:
  // Opens (creating folders and the file) for appending.
  static Result<std::unique_ptr<RotatingLog>> Open(const std::string& path, int64_t limit = kLogLimit);
  ~RotatingLog();
  // Appends "<local time> <message>\n", rotating first when the line would
  // take the file past the limit.
  void Write(std::string_view message);
  const std::string& path() const { return path_; }

 private:
  RotatingLog() = default;
  std::mutex mu_;
  std::string path_;
  FILE* file_ = nullptr;
  int64_t size_ = 0;
  int64_t limit_ = kLogLimit;
};

// "2025-03-07 09:05:02.041" in local time.
std::string LogTimestamp();
// The log file's path below the local application data folder.
Result<std::string> ClientLogPath();

}  // namespace quelt::shell
