// Registration in the order that keeps a half-done start harmless: the
// folder, the file-system check, the layer's registration, then decoration,
// whose failure costs only the side-pane entry.
#include "internal/drive/syncroot.h"

#include "internal/base/paths.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/syncroot_platform.h"

namespace quelt::drive {

const Error ErrRegisteredPlain = Error::New("the drive is registered but the file manager will show it plainly");

Result<std::string> RootPath() {
  auto [home, err] = HomeDir();
  if (err) return Wrapf(err, "cannot find the user profile folder: %w");
  return JoinPath({home, "Quelt"});
}

Error Register(const std::string& root) {
  if (auto err = cfapi::Available()) return err;
  if (auto err = platform::PrepareRoot(root)) return err;
  std::string store = cfapi::StoreFor(root);
  if (auto err = MakeDirs(store, 0700)) return Wrapf(err, "cannot create %s: %w", store.c_str());
  if (auto err = requireXattrs(store)) return err;
  cfapi::SyncRegistration reg{kProviderName, kProviderVersion, kProviderName, ""};
  cfapi::SyncPolicies policies;
  policies.hydration.primary = 0;   // partial
  policies.population.primary = 2;  // full
  policies.inSync = 0x100;          // track the last write time
  policies.hardLink = 0;
  if (auto err = cfapi::RegisterSyncRoot(root, reg, policies, cfapi::kRegisterFlagUpdate)) return err;
  if (auto err = decorate(root)) return Wrap(ErrRegisteredPlain, ErrRegisteredPlain.message() + ": " + err.message());
  return {};
}

Error Unregister(const std::string& root) {
  if (auto err = cfapi::Available()) return err;
  removeNavigationPane(root);
  return cfapi::UnregisterSyncRoot(root);
}

}  // namespace quelt::drive
