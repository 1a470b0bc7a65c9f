// The credential store: the appliance password and the single sign-on token
// of the signed-in user, one item per target name in the session's keyring.
//
//   password  target "quelt-client:" + user name, the text as UTF-16
//             little-endian code units (no terminator)
//   token     target "quelt-client-sso:" + account key, the token's bytes
//
// A missing or empty secret reads as exactly "no stored password". When no
// store answers, Available() is false, Problem() says why, and every call is
// refused; nothing is ever kept anywhere else instead.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace quelt::secret {

// The exact text callers use to tell "nothing stored" from real faults.
inline constexpr const char* kNoStoredPassword = "no stored password";
extern const Error ErrNoStoredPassword;
// Wrapped (with the reason) by every call made while no store answers.
extern const Error ErrUnavailable;

bool Available();
// Why the store is unavailable; empty when it is available.
std::string Problem();

Error Set(const std::string& key, const std::string& password);
Result<std::string> Get(const std::string& key);
bool Has(const std::string& key);
// A missing password is not an error.
Error Delete(const std::string& key);

Error SetToken(const std::string& key, const std::string& token);
Result<std::string> GetToken(const std::string& key);
Error DeleteToken(const std::string& key);

namespace detail {

// UTF-8 text to UTF-16LE bytes; invalid UTF-8 becomes U+FFFD.
std::string EncodeUTF16LE(std::string_view text);
// UTF-16LE bytes to UTF-8 text: an odd last byte is ignored, an unpaired
// surrogate becomes U+FFFD.
std::string DecodeUTF16LE(std::string_view bytes);

// Raw access to one item by target name, for tests and tools.
Error WriteBlob(const std::string& target, const std::string& user, std::string_view blob);
// The blob, an empty value with found=false when there is no item, or an error.
struct Blob {
  bool found = false;
  std::string data;
};
Result<Blob> ReadBlob(const std::string& target);

}  // namespace detail

}  // namespace quelt::secret
