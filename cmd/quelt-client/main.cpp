/*
 * Turns the command line into a single verb and runs it. Each verb ends the process with its own
 * status; without one, the parser's exit status decides between printing its message and starting
 * the desktop client.
 */
#include <iostream>

#include "cmd/quelt-client/cli.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/verbs.h"
#include "internal/base/system.h"

using namespace quelt;

int main(int argc, char** argv) {
  // Writes to a closed socket or pipe are reported as errors, not signals.
  IgnoreBrokenPipe();

  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Command cmd = cli::Parse(args);
  switch (cmd.verb) {
    case cli::Verb::Version:
      std::cout << cli::kProgram << " " << cli::kVersion << std::endl;
      return 0;
    case cli::Verb::Quit:
      return shell::QuitVerb();
    case cli::Verb::Launch:
      // An Error tests true when it carries a failure, so the return below is the path of success.
      if (auto err = shell::LaunchVerb()) shell::fatal(err);
      return 0;
    case cli::Verb::Service:
      if (auto err = shell::ServiceVerb(cmd.rest)) shell::fatal(err);
      return 0;
    case cli::Verb::ApplyUpdate:
      if (auto err = shell::ApplyUpdateVerb(cmd.rest)) shell::fatal(err);
      return 0;
    case cli::Verb::InstallService:
      if (auto err = shell::InstallServiceVerb()) shell::fatal(err);
      std::cout << "quelt-client service installed" << std::endl;
      return 0;
    case cli::Verb::UninstallService:
      if (auto err = shell::UninstallServiceVerb()) shell::fatal(err);
      std::cout << "quelt-client service removed" << std::endl;
      return 0;
    case cli::Verb::None:
      break;
  }
  // Zero counts as a status too and stops here with the message on standard error; only a negative
  // one goes on to the desktop.
  if (cmd.exitStatus >= 0) {
    std::cerr << cmd.message;
    return cmd.exitStatus;
  }
  return shell::RunDesktop(cmd.flags);
}
