#include "cmd/quelt-client/cli.h"

#include <map>

namespace quelt::cli {

Verb VerbOf(const std::string& first) {
  if (first.size() < 2 || first.size() > 17) return Verb::None;
  static const std::map<std::string, Verb> verbs = {
      {"-v", Verb::Version},
      {"version", Verb::Version},
      {"--version", Verb::Version},
      {"quit", Verb::Quit},
      {"launch", Verb::Launch},
      {"service", Verb::Service},
      {"apply-update", Verb::ApplyUpdate},
      {"install-service", Verb::InstallService},
      {"uninstall-service", Verb::UninstallService},
  };
  auto it = verbs.find(first);
  return it == verbs.end() ? Verb::None : it->second;
}

const std::vector<FlagDoc> kFlagDocs = {
    {"autostart", "start hidden in the notification area"},
    {"drive-debug", "run the shared folders in the foreground with a verbose log"},
    {"serve", "serve the UI and print its URL without opening a window"},
};

const std::vector<VerbDoc> kVerbDocs = {
    {"version, -v, --version", "", "print the program's name and version"},
    {"quit", "", "ask this session's desktop client to quit and wait for it (up to 15 seconds)"},
    {"launch", "", "start the desktop client inside the signed-in user's graphical session"},
    {"service", "", "run the privileged service (VPN tunnel, updates) in the foreground; SIGTERM and SIGINT stop it"},
    {"apply-update", "<parent-pid> <client-exe> [--autostart]",
     "the update applier, started by the desktop client itself: waits for the client to exit, has the service install "
     "the staged update, and starts the client again"},
    {"install-service", "", "write, enable and start the systemd unit quelt-client.service (as root)"},
    {"uninstall-service", "", "stop, disable and remove that unit (as root)"},
};

std::string Usage() {
  std::string u = "Usage of quelt-client:\n";
  for (const auto& f : kFlagDocs) u += std::string("  -") + f.name + "\n    \t" + f.help + "\n";
  u += "Verbs:";
  for (size_t i = 0; i < kVerbDocs.size(); i++) {
    std::string_view names = kVerbDocs[i].names;
    u += (i ? ", " : " ") + std::string(names.substr(0, names.find(',')));
  }
  return u + "\n";
}

namespace {
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

Command Parse(const std::vector<std::string>& args) {
  Command cmd;
  if (!args.empty()) {
    cmd.verb = VerbOf(args[0]);
    if (cmd.verb != Verb::None) {
      cmd.rest.assign(args.begin() + 1, args.end());
      return cmd;
    }
  }
  // Flags: one or two leading dashes, "name" or "name=value"; parsing stops at
  // the first argument that is not a flag, or after "--".
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      cmd.exitStatus = 2;
      cmd.message = "bad flag syntax: " + arg + "\n" + Usage();
      return cmd;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cmd.exitStatus = 0;
      cmd.message = Usage();
      return cmd;
    }
    bool* target = name == "serve" ? &cmd.flags.serve
                 : name == "drive-debug" ? &cmd.flags.driveDebug
                 : name == "autostart" ? &cmd.flags.autostart
                 : nullptr;
    if (!target) {
      cmd.exitStatus = 2;
      cmd.message = "flag provided but not defined: -" + name + "\n" + Usage();
      return cmd;
    }
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      cmd.exitStatus = 2;
      cmd.message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error\n" + Usage();
      return cmd;
    }
    *target = v;
  }
  return cmd;
}

}  // namespace quelt::cli
