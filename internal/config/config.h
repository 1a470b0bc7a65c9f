// The per-user settings file (client.json) and the rules that turn the one
// Corvel address the user types into the places the program dials.
//
// Passwords are never in this file; they live in the credential store.
#pragma once

#include <string>
#include <utility>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace quelt::config {

// The configuration record. JSON keys, in this order: "corvel", "username"
// (always written), "vpnServer", "pbxServer", "serverCert", "corvelCert",
// "pbxSvcCert", "notifyChatOff", "notifyCalendarOff" (left out when empty).
struct Config {
  std::string Corvel;      // as typed: optional scheme, host, optional port and base path
  std::string Username;
  std::string VpnServer;   // empty: derived from Corvel
  std::string PbxServer;   // empty: derived from Corvel
  std::string ServerCert;  // the VPN gateway's pin
  std::string CorvelCert;  // recorded trust of Corvel: "", "public" or a SHA-256 in hex
  std::string PbxCert;     // recorded trust of the PBX (key "pbxSvcCert")
  bool NotifyChatOff = false;
  bool NotifyCalendarOff = false;

  std::string CorvelAuthority() const;
  std::string CorvelBase() const;
  std::string VPN() const;
  std::string PBX() const;
  std::string PBXAuthority() const;
  // Both trust records are present.
  bool TrustRecorded() const;
  bool ChatNotifications() const { return !NotifyChatOff; }
  bool CalendarNotifications() const { return !NotifyCalendarOff; }

  bool operator==(const Config&) const = default;
};

Json ToJson(const Config& c);

// The file: $XDG_CONFIG_HOME/quelt/client.json (~/.config/quelt/client.json),
// or the relative quelt/client.json when no such folder is known.
std::string Path();

// Reads and brings forward the file. A missing file is an empty Config and no
// error; an unreadable one an empty Config and the error; a file that does
// not decode gives the fields decoded before the fault, unmigrated, and the
// error.
Result<Config> Load();
// Writes the record: folders 0700, file 0600, through a temporary file in
// the same folder that is renamed over the old one, so a failed save leaves
// the previous file whole.
Error Save(const Config& c);

// The same on an explicit path.
Result<Config> LoadFrom(const std::string& path);
Error SaveTo(const std::string& path, const Config& c);

// Address rules.

// host:port to dial: the typed port when there is one, else defaultPort;
// empty when the address has no host.
std::string Authority(const std::string& address, const std::string& defaultPort);
// The base path on Corvel: the typed path, or "/quelt"; empty without a host.
std::string CorvelBase(const std::string& address);
// The VPN gateway: "vpn." + host for a domain name, else the host itself.
std::string DeriveVPN(const std::string& address);
// The PBX: the Corvel host for a domain name, else the Corvel authority.
std::string DerivePBX(const std::string& address);

// The pieces the rules are made of, and the record older files decode to.
namespace detail {

struct Stored : Config {
  std::string Server;       // "server": the VPN gateway of the oldest files
  std::string PhoneServer;  // "phoneServer"
  std::string PhoneCert;    // "phoneCert"
  bool NotifyOff = false;   // "notifyOff"
};

// Decodes the file's text (fields in file order, stopping at the first fault).
Result<Stored> Decode(std::string_view text);
// Brings an older record forward.
Config Migrate(Stored s);

std::string trimAddr(std::string_view address);
std::pair<std::string, std::string> splitBase(std::string_view address);
// host:port split; false when the text does not split. Brackets are removed
// from an IPv6 host.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);
std::string joinPort(std::string host, const std::string& port);
std::string bracket(std::string host);
std::string hostOf(std::string_view address);
std::string baseDomain(const std::string& host);
bool isIPLiteral(std::string host);
bool isDottedQuad(std::string_view text);
std::string legacyDerivePBX(const std::string& corvel);
std::string legacyDeriveCorvel(std::string_view server);

}  // namespace detail

}  // namespace quelt::config
