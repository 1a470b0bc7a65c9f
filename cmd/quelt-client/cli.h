// The command line: one verb in the first argument, or the desktop flags.
#pragma once

#include <string>
#include <vector>

namespace quelt::cli {

inline constexpr const char* kProgram = "quelt-client";
inline constexpr const char* kVersion = "1.2.46";

enum class Verb { None, Version, Quit, Launch, Service, ApplyUpdate, InstallService, UninstallService };

struct Flags {
  bool serve = false;
  bool driveDebug = false;
  bool autostart = false;
};

struct Command {
  Verb verb = Verb::None;
  std::vector<std::string> rest;  // the arguments after the verb
  Flags flags;
  // Flag parsing outcome for Verb::None: exit status to end with (-1: go on),
  // and the text to print on standard error before.
  int exitStatus = -1;
  std::string message;
};

// The command line's vocabulary, from which both the usage listing and the
// manual page are made.
struct FlagDoc {
  const char* name;
  const char* help;
};
struct VerbDoc {
  const char* names;  // the verb and its other spellings, as typed
  const char* args;   // its arguments, "" for none
  const char* help;
};
extern const std::vector<FlagDoc> kFlagDocs;  // alphabetical, as the usage lists them
extern const std::vector<VerbDoc> kVerbDocs;

// The verb named by the first argument (2 to 17 bytes, exact match), or None.
Verb VerbOf(const std::string& first);
Command Parse(const std::vector<std::string>& args);
std::string Usage();

}  // namespace quelt::cli
