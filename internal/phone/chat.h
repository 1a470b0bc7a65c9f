// The chat relay: the configuration for the page (without the token) and the
// allowed Matrix routes of the appliance's chat service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/phone/session.h"
#include "internal/phone/stream.h"

namespace quelt::phone {

struct ChatStream : RelayStream {};

extern const Error ErrChatNotAllowed;   // "this chat request is not allowed"

class Chat {
 public:
  using LimitFunc = std::function<void(const std::string& path, Duration limit)>;

  explicit Chat(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  // Called with each relayed request's path and time limit just before it is
  // sent (none by default).
  void SetLimitWatch(LimitFunc watch);

  // The configuration for the page, without the token (which is kept).
  Result<Reply> Config(const Context& ctx);
  // Hands a configuration change to the appliance as it came.
  Result<Reply> SaveConfig(const Context& ctx, const std::string& body);
  Result<ChatStream> Relay(const Context& ctx, const std::string& method, const std::string& path,
                           const Query& query, const std::string& contentType, BodyStream body);

 private:
  friend struct ChatTestAccess;
  // The token: the held one unless it is stale, else renewed once under
  // renewMu_ through Config.
  Result<std::string> freshToken(const Context& ctx, const std::string& stale);
  std::string heldToken();
  void setToken(std::string token);

  std::shared_ptr<Session> session_;
  std::mutex mu_;
  std::string token_;
  uint64_t tokenEpoch_ = 0;
  LimitFunc limitWatch_;
  std::mutex renewMu_;
};

}  // namespace quelt::phone
