// What the signed-in account may use and its softphone account; the PBX
// passthrough, the allow-listed proxy to the appliance's groupware and vault
// endpoints, and the softphone's WebSocket relay.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/http/http.h"
#include "internal/phone/session.h"

namespace quelt::phone {

// What the signed-in account may use.
struct Features {
  bool VPN = false;
  bool Phone = false;
  bool Groupware = false;
  bool Cofra = false;
  bool Drive = false;
  bool Notes = false;
  bool Tasks = false;
  bool Known = false;
  std::string Reason;  // why the list is not known; omitted when empty

  Json ToJson() const;
  static Result<Features> FromJson(std::string_view text);
};

// The softphone account.
struct Account {
  bool Configured = false;
  std::string Extension;
  std::string Password;
  std::string DisplayName;
  std::vector<Json> IceServers;  // passed through unread

  Json ToJson() const;
  static Result<Account> FromJson(std::string_view text);
};

struct ProxyReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// The content type of a proxied answer, judged from its first bytes.
std::string SniffContentType(std::string_view body);

// The account's features and softphone account.
class Profile {
 public:
  explicit Profile(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  phone::Features Features(const Context& ctx);
  Result<phone::Account> Account(const Context& ctx);

 private:
  std::shared_ptr<Session> session_;
};

// The PBX passthrough, the appliance proxy and the softphone's WebSocket.
class Proxy {
 public:
  explicit Proxy(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<Reply> Passthrough(const Context& ctx, const std::string& method, const std::string& name,
                            const std::optional<std::string>& body);
  Result<ProxyReply> CorvelProxy(const Context& ctx, const std::string& method, const std::string& name,
                                 const Query& query, const std::optional<std::string>& body);
  // Upgrades the local request and relays it to the PBX over a pinned TLS
  // connection; writes its own errors.
  void WebSocket(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace quelt::phone
