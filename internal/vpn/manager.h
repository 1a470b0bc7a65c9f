// The VPN tunnel: openconnect as a child process, watched through the
// tunnel adapter's address, traffic counters and the latency to the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/vpn/types.h"
#include "internal/vpn/validate.h"

namespace quelt::vpn {

// The name openconnect gives the tunnel adapter.
inline constexpr const char* kAdapterName = "queltvpn";

// One network adapter with an IPv4 address.
struct Adapter {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string ipv4;
};

// Platform probes; each has a Linux default.
// Adapters with an IPv4 address (getifaddrs).
std::vector<Adapter> ListAdapters();
// The adapter's received and sent byte counters below sysfsRoot
// ("/sys" normally), cut to 32 bits as the arithmetic expects.
std::optional<std::pair<uint32_t, uint32_t>> ReadCounters(const std::string& sysfsRoot, const Adapter& a);
// Round trip of one ICMP echo to host in milliseconds (0.4 for an answer
// under a millisecond), 0 when there is no answer or the host has no IPv4.
double Ping(const std::string& host);

// The host part of a server (brackets kept off, port removed).
std::string ServerHost(const std::string& server);

// The tunnel address in one line of openconnect's output ("Connected as
// 10.1.2.3", "Configured as ...", "... assigned 10.1.2.3"), if any.
std::optional<std::string> AddressFromLine(std::string_view line);

// Finds the system's openconnect program, never one beside this executable.
Result<std::string> FindOpenconnect();

class Manager {
 public:
  struct Config {
    std::string openconnect;  // fixed program path; empty: FindOpenconnect
    std::chrono::milliseconds pollPeriod{1000};
    std::string sysfsRoot = "/sys";
    std::function<std::vector<Adapter>()> listAdapters;  // default ListAdapters
    std::function<double(const std::string& host)> ping;  // default Ping
    std::chrono::milliseconds killGrace{5000};            // SIGTERM, then SIGKILL after this
  };

  // State "disconnected"; the poll runs until the manager is destroyed.
  static std::shared_ptr<Manager> New(Config cfg);
  static std::shared_ptr<Manager> New() { return New(Config{}); }
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Validates, checks the allowlist and starts openconnect; returns once the
  // child has started.
  Error Connect(const Options& opts);
  // Stops the child; the state changes when it has ended.
  Error Disconnect();
  vpn::Snapshot Snapshot() const;
  // The program Connect would start.
  Result<std::string> Openconnect() const;
  // Disconnects and waits up to timeout for the child to end.
  void Stop(std::chrono::milliseconds timeout);

  struct Core;

 private:
  explicit Manager(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quelt::vpn
