// Certificate trust for the appliance and the PBX: the fingerprint seen on
// first contact is pinned, a publicly trusted certificate upgrades the record
// to "public", and anything else is refused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

struct ssl_ctx_st;

namespace quelt::phone {

// Called with (authority, value) when a trust value is to be recorded.
using PinFunc = std::function<void(const std::string& host, const std::string& value)>;

// True when the value, trimmed, is "public" in any letter case.
bool IsPublic(std::string_view value);

// SHA-256 of a certificate's DER bytes in lower-case hex.
std::string Fingerprint(std::string_view der);

class Trust {
 public:
  Trust(std::string want, std::string host, PinFunc onPin);

  // Checks the certificates a server sent (DER, leaf first). Empty on accept.
  Error Verify(const std::vector<std::string>& certs);

  const std::string& host() const { return host_; }
  std::string want();
  std::string seen();

 private:
  std::mutex mu_;
  std::string want_;
  std::string seen_;
  std::string host_;
  PinFunc onPin_;
};

// Whether the leaf chains to the system trust store ($SSL_CERT_FILE and
// $SSL_CERT_DIR are honoured) for the server name of host, using the other
// certificates as intermediates.
Result<bool> ChainsPublicly(const std::vector<std::string>& certs, const std::string& host);

// Where a handshake leaves the trust error that ended it.
struct VerifySlot {
  std::mutex mu;
  Error err;
  void set(Error e) {
    std::lock_guard<std::mutex> l(mu);
    err = std::move(e);
  }
  Error get() {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }
};

// Makes every handshake of the TLS context call trust->Verify instead of the
// library's own chain check. The context keeps both objects alive.
void InstallVerifier(ssl_ctx_st* ctx, std::shared_ptr<Trust> trust, std::shared_ptr<VerifySlot> slot);

}  // namespace quelt::phone
