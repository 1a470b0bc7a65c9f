// Writes the files the package installs that the program itself defines:
//   quelt-package-data unit <program>   the systemd unit (as install-service writes it)
//   quelt-package-data man              the manual page (from the command line's vocabulary)
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/quelt-client/cli.h"
#include "internal/service/service.h"

namespace {

// The oldest systemd the package supports (Debian 12): the unit then leaves
// out settings that release does not know.
constexpr int kPackagedSystemd = 252;

// roff text: backslashes doubled, hyphens as minus signs, and no line that
// starts with a control character.
std::string roff(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string manPage() {
  using namespace quelt::cli;
  std::string m;
  m += ".TH QUELT\\-CLIENT 1 \"\" \"quelt-client " + std::string(kVersion) + "\" \"User Commands\"\n";
  m += ".SH NAME\nquelt\\-client \\- desktop client and VPN service of the Corvel appliance\n";
  m += ".SH SYNOPSIS\n.B quelt\\-client\n";
  for (const auto& f : kFlagDocs) m += "[\\fB\\-" + roff(f.name) + "\\fR]\n";
  m += ".br\n.B quelt\\-client\n.I verb\n[\\fIarguments\\fR]\n";
  m += ".SH DESCRIPTION\n"
       "In a desktop session, \\fBquelt\\-client\\fR is the client of the Corvel appliance: it serves its built\\-in "
       "pages (VPN, softphone, groupware, chat, password vault, shared folders) from a loopback web server guarded by a "
       "token made at each start, and shows them in a window of its own with a tray icon and notifications. "
       "A second start in the same session shows the first one's window.\n"
       ".PP\n"
       "Run as the system service \\fBquelt\\-client.service\\fR, the same program owns what needs privilege: the VPN "
       "tunnel (\\fBopenconnect\\fR) and the download, verification and installation of updates.\n";
  m += ".SH OPTIONS\nFlags take one or two dashes; a wrong flag prints the usage and ends with status 2.\n";
  for (const auto& f : kFlagDocs) m += ".TP\n.B \\-" + roff(f.name) + "\n" + roff(f.help) + "\n";
  m += ".SH VERBS\nOnly the first argument is taken as a verb.\n";
  for (const auto& v : kVerbDocs) {
    std::string names = roff(v.names);
    m += ".TP\n.B " + names + (std::strlen(v.args) ? " \\fI" + roff(v.args) + "\\fR" : std::string()) + "\n" + roff(v.help) + "\n";
  }
  m += ".SH FILES\n"
       ".TP\n.I /etc/quelt/registry/\n"
       "machine settings of administrators, one JSON file per key (the appliance's address for every user, "
       "allowed VPN servers, \\fBDisableAutoUpdate\\fR)\n"
       ".TP\n.I ~/.config/quelt/client.json\nthe user's settings\n"
       ".TP\n.I ~/.local/state/Quelt/Client/\nthe client's log, window position, sticky notes and web data\n"
       ".TP\n.I /var/lib/quelt\\-client/update/\nupdates the service has downloaded and verified\n";
  m += ".SH EXIT STATUS\n0 on success, 1 when a verb fails (the error follows \"error:\" on standard error), "
       "2 for a wrong flag.\n";
  m += ".SH SEE ALSO\n.BR openconnect (8),\n.BR systemctl (1)\n";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "unit") == 0) {
    std::fputs(quelt::service::UnitText(argv[2], kPackagedSystemd).c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "man") == 0) {
    std::fputs(manPage().c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: %s unit <program> | man\n", argv[0]);
  return 2;
}
