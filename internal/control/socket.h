// The control socket as the system sees it: its folder, its owner, its peer.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/errors.h"

namespace quelt::control::detail {

// The process and account at the other end of a connected socket.
struct SocketPeer {
  long pid = 0;
  unsigned uid = 0;
};
Result<SocketPeer> PeerOf(int socket);
// The account that owns no socket: what a peer without credentials reports.
constexpr unsigned kNoOwner = static_cast<unsigned>(-1);

// Makes the socket's folder, which must be ours and closed to others, or
// another user could put a socket of their own in its place.
Error PrepareSocketFolder(const std::string& dir);
// Removes a socket left behind by a service that ended; a live one means
// another service is running.
Error ClearStaleSocket(const std::string& path);
// Lets every local user connect: an identity of the socket file for
// RemoveOwnSocket (0 when it cannot be read).
Result<uint64_t> OpenSocketToAll(const std::string& path);
// Removes path only while it is still the socket with that identity.
void RemoveOwnSocket(const std::string& path, uint64_t id);

}  // namespace quelt::control::detail
