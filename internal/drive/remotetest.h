// What an appliance holds, read for a test's assertions.
#pragma once

#include <string>

#include "internal/phone/drive.h"

namespace quelt::drive::testing {

// The bytes of share/path, "<dir>" for a folder, or "<error text>".
inline std::string remoteBytes(phone::DriveRemote& remote, const std::string& share, const std::string& path) {
  auto [e, err] = remote.Stat(Context::Background(), share, path);
  if (err) return "<" + err.message() + ">";
  if (e.IsDir()) return "<dir>";
  auto [stream, rerr] = remote.Read(Context::Background(), share, path, 0, -1);
  if (rerr) return "<" + rerr.message() + ">";
  std::string out(static_cast<size_t>(e.Size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto [n, perr] = stream.Body->Read(out.data() + got, out.size() - got);
    if (perr || n == 0) break;
    got += n;
  }
  return out.substr(0, got);
}

}  // namespace quelt::drive::testing
