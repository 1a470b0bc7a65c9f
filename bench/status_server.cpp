// Serves the real local API with a backend that answers a fixed VPN snapshot,
// for the status throughput benchmark. Prints "<address> <token>" and serves
// until killed.
#include <iostream>
#include <thread>

#include "internal/server/server.h"

using namespace quelt;

namespace {
class FixedBackend : public server::Backend {
 public:
  Error CheckUpdate() override { return {}; }
  Error Connect(const vpn::Options&) override { return {}; }
  Error Disconnect() override { return {}; }
  Health GetHealth() override { return {true, true}; }
  Result<vpn::Snapshot> Snapshot() override {
    vpn::Snapshot s;
    s.state = vpn::kConnected;
    s.server = "vpn.example.com";
    s.username = "mario.rossi";
    s.ip = "10.8.0.12";
    s.since = 1765780000;
    s.uptime = 3600;
    s.downBps = 123456.5;
    s.upBps = 23456.25;
    s.rxBytes = 987654321;
    s.txBytes = 123456789;
    s.latencyMs = 12.5;
    return s;
  }
  Result<update::State> UpdateState() override { return update::State{}; }
};
}  // namespace

int main() {
  auto [srv, err] = server::Server::New(std::make_shared<FixedBackend>(), "1.2.46");
  if (err) {
    std::cerr << err.message() << "\n";
    return 1;
  }
  auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
  if (lerr) {
    std::cerr << lerr.message() << "\n";
    return 1;
  }
  std::cout << l->Addr() << " " << srv->Token() << std::endl;
  (void)srv->Serve(l);
  return 0;
}
