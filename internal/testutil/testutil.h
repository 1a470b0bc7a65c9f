// Helpers for tests: temporary folders, environment, HTTP requests and child
// processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quelt::testutil {

// A fresh folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

struct HttpReply {
  long status = 0;  // 0 when no answer came
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
};
// One HTTP request with libcurl; redirects are not followed.
HttpReply Fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                const std::string& body = {}, long timeoutMs = 10000);

// Sends raw bytes to host:port and returns everything read until the peer
// closes or the time runs out.
std::string RawExchange(const std::string& host, int port, const std::string& data, int timeoutMs = 5000);

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};
// Runs argv with extra environment entries ("NAME=value"; "NAME=" unsets
// nothing, it sets empty), collecting both output streams.
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30), const std::string& input = {});

// A child running in the background; killed (SIGKILL) when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // Waits until a line of standard error (or output) contains text; returns
  // that line, or nullopt on time-out or exit.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Everything read so far from both streams.
  std::string Output();
  void Signal(int sig);
  // Waits for the exit; the exit code, or -1 on a signal or time-out.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  void pump(int waitMs);
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace quelt::testutil
