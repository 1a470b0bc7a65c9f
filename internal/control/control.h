// The control channel between the desktop client and the VPN service: HTTP
// with JSON over a Unix stream socket that only the service (root) owns.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/errors.h"
#include "internal/http/http.h"
#include "internal/server/backend.h"
#include "internal/update/types.h"
#include "internal/vpn/manager.h"

namespace quelt::control {

// The socket: $QUELT_CONTROL_SOCKET, else /run/quelt-client/control.sock.
inline constexpr const char* kDefaultSocket = "/run/quelt-client/control.sock";
std::string SocketPath();

// The service side. One tunnel for the whole computer: a user who is not
// the tunnel's owner sees a masked status and cannot act on it while it is up.
class Server {
 public:
  // Creates the socket (its folder is created 0755 and must belong to this
  // account) and the routes. upd may be null: the service has no updater.
  static Result<std::unique_ptr<Server>> Listen(std::shared_ptr<vpn::Manager> mgr, std::shared_ptr<update::Updater> upd);
  ~Server();
  // Serves until Close; returns the reason.
  Error Serve();
  // Stops serving and removes the socket.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  Server() = default;
  void routes(http::Mux& mux);
  vpn::Snapshot viewFor(const std::string& caller, const vpn::Snapshot& s);

  std::shared_ptr<vpn::Manager> mgr_;
  std::shared_ptr<update::Updater> upd_;
  std::shared_ptr<http::Listener> ln_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;       // serialises connect and disconnect; guards owner_
  std::string owner_;   // user id (decimal) whose connect last succeeded
  std::string path_;
  uint64_t inode_ = 0;  // of the socket we bound, so Close removes only ours
  std::once_flag closed_;
};

// The desktop side: the local API's Backend. Talks only to a socket whose
// server process runs as trustedUid (New: root; a development build also
// honours $QUELT_CONTROL_OWNER_UID).
class Client : public server::Backend {
 public:
  static std::shared_ptr<Client> New();
  explicit Client(std::string path, long trustedUid);

  Error Connect(const vpn::Options& opts) override;
  Error Disconnect() override;
  Result<vpn::Snapshot> Snapshot() override;
  Health GetHealth() override;
  Result<update::State> UpdateState() override;
  Error CheckUpdate() override;
  Error ApplyUpdate();
  Error PreflightUpdate();

  struct Reply {
    long status = 0;
    std::string body;
  };
  // One request; a transport failure is "VPN service unreachable: ...".
  Result<Reply> Do(const std::string& method, const std::string& path, const std::string& body);

 private:
  Error call(const std::string& method, const std::string& path, const std::string& body, Json* out);
  std::string path_;
  long trustedUid_;
};

}  // namespace quelt::control
