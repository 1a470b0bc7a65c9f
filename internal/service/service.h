// The privileged side of the program: a systemd service that owns the VPN
// tunnel and the update checker and serves both over the control channel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/update/types.h"
#include "internal/vpn/manager.h"

namespace quelt::service {

inline constexpr const char* kServiceName = "quelt-client";
inline constexpr const char* kUnitName = "quelt-client.service";
inline constexpr const char* kDisplayName = "QUELT Client service";
inline constexpr const char* kDescription = "Runs the QUELT roadwarrior VPN tunnel (openconnect) for the desktop client.";

// Where and how systemd is reached; tests point these at stand-ins.
struct Systemd {
  std::string systemctl;     // empty: /usr/bin/systemctl or /bin/systemctl
  std::string unitDir = "/etc/systemd/system";
  std::string bootedMarker = "/run/systemd/system";  // exists when systemd runs the machine
  std::chrono::milliseconds settle{1000};            // pause after removing an old unit
  std::chrono::milliseconds stopPoll{300};           // 40 polls while waiting for a stop
  std::string program;                               // the program the unit runs; empty: this executable
};

// Refuses a program that anyone but root could change: the file, or any
// folder above it, not owned by root or writable by its group or others. The
// error names the path and how to install the program properly.
Error CheckRootOnly(const std::string& program);

// The unit file for the program at exe; systemdVersion decides whether the
// growing restart delays can be written.
std::string UnitText(const std::string& exe, int systemdVersion);

// (Re)installs, enables and starts the service.
Error Install(const Systemd& sd = {});
// Stops, disables and removes it; absent counts as success.
Error Uninstall(const Systemd& sd = {});

// The service's update checker, or null when there is none (updates are
// then off and the update routes answer as such).
std::shared_ptr<update::Updater> newChecker(const Context& ctx, const std::string& version);

struct RunOptions {
  vpn::Manager::Config vpn;
  std::chrono::milliseconds stopGrace{10000};  // for openconnect to end on a stop
  // Makes the update checker; newChecker unless a test gives another.
  std::function<std::shared_ptr<update::Updater>(const Context&, const std::string&)> checker = newChecker;
};

// Serves the VPN and the updater until stop ends (then the tunnel is
// disconnected before the channel closes) or serving fails.
Error Serve(const std::string& version, const Context& stop, const RunOptions& opts = {});
// Serve in the foreground until SIGTERM or SIGINT.
Error Run(const std::string& version);

}  // namespace quelt::service
