// The VPN service as the local API sees it, in a header of its own: the
// control channel's client implements it without the local API's headers.
#pragma once

#include "internal/base/errors.h"
#include "internal/update/types.h"
#include "internal/vpn/types.h"

namespace quelt::server {

// What the local API needs of the VPN service.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Error CheckUpdate() = 0;
  virtual Error Connect(const vpn::Options& opts) = 0;
  virtual Error Disconnect() = 0;
  struct Health {
    bool serviceReachable = false;
    bool openconnectPresent = false;
  };
  virtual Health GetHealth() = 0;
  virtual Result<vpn::Snapshot> Snapshot() = 0;
  virtual Result<update::State> UpdateState() = 0;
};

}  // namespace quelt::server
