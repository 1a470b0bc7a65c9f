// Starting programs: detached, waited for with their output, or streaming it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace quelt {

using ProcessId = int;

struct ProcessOptions {
  std::string dir;                                // working folder; empty keeps ours
  std::optional<std::vector<std::string>> env;    // "NAME=value" entries; none keeps ours
  bool newSession = true;                         // setsid: not tied to our terminal or process group
  // Bytes waiting on standard input before the child exists, so a child
  // that ends early can never make the write fail or block; empty means
  // /dev/null. More than a pipe holds is ErrInputTooLarge.
  std::string_view input;
  // An open descriptor the child keeps under the same number (for running
  // a file by "/proc/self/fd/N" that was checked through this descriptor).
  int keepFd = -1;
};
using DetachedOptions = ProcessOptions;

extern const Error ErrInputTooLarge;  // "start: the input does not fit in a pipe"

// Starts argv[0] (a path, or a name looked up in PATH) with its output on
// /dev/null and does not wait for it; the child is reaped in the background.
Result<ProcessId> StartDetached(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A started child whose standard output and error go to one pipe.
struct PipedProcess {
  ProcessId pid = -1;
  int output = -1;  // the read end; the caller closes it and waits for pid

  // The next piece of output; 0 at its end or on a read error.
  size_t ReadOutput(char* buf, size_t n) const;
  void CloseOutput();
};
Result<PipedProcess> StartPiped(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Waits for pid to end: its exit code, or -1 when a signal ended it.
int WaitProcess(ProcessId pid);

struct RunOutput {
  int code = -1;       // exit code, -1 when a signal ended it
  std::string text;    // standard output and error as they came
};
// Runs argv to its end and collects its output.
Result<RunOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// This process's own id.
ProcessId CurrentProcess();
// This process's environment, "NAME=value" entries.
std::vector<std::string> Environment();

}  // namespace quelt
