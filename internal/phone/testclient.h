// The tests' appliance client: one session with every feature object over
// it, and the tests' view of the parts the features alone may use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/phone/chat.h"
#include "internal/phone/drive.h"
#include "internal/phone/features.h"
#include "internal/phone/files.h"
#include "internal/phone/session.h"

namespace quelt::phone {

// Forwards to members of Session that only its friends can reach, so a test can drive one request,
// store a token or run the address watch without going through a feature object. Each function
// adds no logic of its own, and the Session is borrowed for the call.
struct SessionTestAccess {
  static Result<Reply> Call(Session& s, const Context& ctx, const std::string& method, const std::string& path,
                            const std::optional<std::string>& body) {
    return s.call(ctx, method, path, body);
  }
  static void KeepToken(Session& s, const std::string& token, const Settings& settings) {
    s.keepToken(token, settings);
  }
  static void WatchPathAddrs(Session& s, const Context& ctx, const std::string& localIP, const std::string& remoteIP,
                             const std::function<void()>& close) {
    s.watchPathAddrs(ctx, localIP, remoteIP, close);
  }
};

// The same kind of door into Chat's token handling: a test can plant a token with SetToken, pass
// it to FreshToken as the stale one and read the outcome with HeldToken.
struct ChatTestAccess {
  static Result<std::string> FreshToken(Chat& c, const Context& ctx, const std::string& stale) {
    return c.freshToken(ctx, stale);
  }
  static std::string HeldToken(Chat& c) { return c.heldToken(); }
  static void SetToken(Chat& c, std::string token) { c.setToken(std::move(token)); }
};

namespace testing {

// The session must stay the first member: members are initialised in declaration order, and each
// feature object below is built from it.
struct Appliance {
  std::shared_ptr<Session> session = std::make_shared<Session>();
  Profile profile{session};
  Proxy proxy{session};
  Chat chat{session};
  Files files{session};
  Drive drive{session};

  Session* operator->() const { return session.get(); }
};

}  // namespace testing
}  // namespace quelt::phone
