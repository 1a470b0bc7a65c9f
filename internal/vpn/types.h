// Records of the VPN tunnel that cross the control channel and the local API.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace quelt::vpn {

// The tunnel state: "disconnected", "connecting", "connected" or "error".
using State = std::string;
inline const State kDisconnected = "disconnected";
inline const State kConnecting = "connecting";
inline const State kConnected = "connected";
inline const State kError = "error";

// The body of a connect request.
struct Options {
  std::string Server;
  std::string Username;
  std::string Password;
  std::string OTP;
  std::string ServerCert;
};

struct Snapshot {
  State state = kDisconnected;
  std::string server;
  std::string username;
  std::string ip;
  std::string error;
  int64_t since = 0;
  int64_t uptime = 0;
  double downBps = 0;
  double upBps = 0;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  double latencyMs = 0;
  bool inUse = false;  // only in the view of a caller who does not own the tunnel
};

inline Json ToJson(const Options& o) {
  Json j;
  j["server"] = o.Server;
  j["username"] = o.Username;
  j["password"] = o.Password;
  j["otp"] = o.OTP;
  j["serverCert"] = o.ServerCert;
  return j;
}

inline Error FromJson(const Json& j, Options& o) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal into Options");
  JsonReader r(j);
  r.Str("server", o.Server).Str("username", o.Username).Str("password", o.Password).Str("otp", o.OTP).Str("serverCert", o.ServerCert);
  return r.err();
}

inline Json ToJson(const Snapshot& s) {
  Json j;
  j["state"] = s.state;
  j["server"] = s.server;
  j["username"] = s.username;
  j["ip"] = s.ip;
  j["error"] = s.error;
  j["since"] = s.since;
  j["uptime"] = s.uptime;
  j["downBps"] = s.downBps;
  j["upBps"] = s.upBps;
  j["rxBytes"] = s.rxBytes;
  j["txBytes"] = s.txBytes;
  j["latencyMs"] = s.latencyMs;
  JsonSetOmitEmpty(j, "inUse", s.inUse);
  return j;
}

inline Error FromJson(const Json& j, Snapshot& s) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal into Snapshot");
  JsonReader r(j);
  r.Str("state", s.state).Str("server", s.server).Str("username", s.username).Str("ip", s.ip).Str("error", s.error);
  r.Int("since", s.since).Int("uptime", s.uptime).Double("downBps", s.downBps).Double("upBps", s.upBps);
  r.Uint("rxBytes", s.rxBytes).Uint("txBytes", s.txBytes).Double("latencyMs", s.latencyMs).Bool("inUse", s.inUse);
  return r.err();
}

}  // namespace quelt::vpn
