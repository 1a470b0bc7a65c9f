// The desktop side of a staged update: hand the installation over to a copy
// of this program that waits for the client to exit, asks the service to
// install, and starts the client again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/update/types.h"
#include "internal/vpn/types.h"

namespace quelt::control {
class Client;
}

namespace quelt::shell {

// Set to "1" for a client the applier started; that client does not hand off
// again.
inline constexpr const char* kUpdateAppliedEnv = "QUELT_CLIENT_UPDATE_APPLIED";

// What the applier needs of the service (the control client).
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual Result<update::State> UpdateState() = 0;
  virtual Result<vpn::Snapshot> Snapshot() = 0;
  virtual Error PreflightUpdate() = 0;
  virtual Error ApplyUpdate() = 0;
};

// The control client seen as an UpdateService.
std::shared_ptr<UpdateService> UpdateServiceOf(std::shared_ptr<control::Client> client);

using HandOff = std::function<Error(bool autostart)>;

// Start-up: true when the applier was started and the client must exit now.
bool applyStagedUpdate(UpdateService& client, bool serve, bool autostart);
bool applyStagedUpdate(UpdateService& client, bool serve, bool autostart, const HandOff& handOff);

// On request from the local API; on success the client is on its way out
// (quitWindow has been called).
Error applyStagedUpdateNow(UpdateService& client, const std::function<void()>& quitWindow);
Error applyStagedUpdateNow(UpdateService& client, const std::function<void()>& quitWindow, const HandOff& handOff);

// Copies this program into the applier folder and starts the copy.
Error handOffToApplier(bool autostart);

// The applier folder: <local app data>/Quelt/Client/update.
Result<std::string> ApplierDir();
// Deletes every entry of the applier folder that is not a folder.
void sweepApplierDir();
// Copies program into a new "apply-<random>" file of the applier folder.
Result<std::string> copyApplier(const std::string& program);
// The applier's command line.
std::vector<std::string> applierArgs(const std::string& copy, ProcessId parent, const std::string& program, bool autostart);

// The "apply-update" verb.
Error runApplier(const std::vector<std::string>& args);

struct ApplierEnv {
  std::function<std::shared_ptr<UpdateService>()> newClient;
  std::function<Error(const std::string& program, bool autostart)> launch;
  std::chrono::milliseconds parentWait{30000};
  std::chrono::milliseconds installWait{90000};
  std::chrono::milliseconds poll{2000};
};
Error runApplier(const std::vector<std::string>& args, const ApplierEnv& env);

// Starts the client again with the marker set, detached.
Error launchClient(const std::string& program, bool autostart);
// Waits until process pid has exited or the time is up; true when it exited
// (or cannot be found).
bool waitForExit(ProcessId pid, std::chrono::milliseconds timeout);

}  // namespace quelt::shell
