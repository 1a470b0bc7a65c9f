/*
 * Decides whether a server's certificate is accepted, by a pinned fingerprint or by a chain to the
 * system store. InstallVerifier hooks verifyCallback into a TLS context; during a handshake it
 * turns the peer's chain into DER strings and gives them to Trust::Verify, which calls
 * ChainsPublicly when the pin alone does not settle the matter. A refusal is left in the
 * VerifySlot for whoever ran the handshake. The remembered values want_ and seen_ are guarded by
 * mu_, which is released during chain checks and while onPin_ runs.
 */
#include "internal/phone/trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/phone/session.h"

namespace quelt::phone {

namespace {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Bytes left over after the certificate make the whole input invalid, so the parsed object
  // covers exactly the bytes that get fingerprinted.
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

// The system trust store, loaded again when the environment names another one
// (tests install their own CA through SSL_CERT_FILE).
struct StoreCache {
  std::mutex mu;
  std::string key;
  X509_STORE* store = nullptr;
  ~StoreCache() {
    if (store) X509_STORE_free(store);
  }
};

StoreCache& storeCache() {
  static StoreCache* c = new StoreCache;  // lives for the process
  return *c;
}

Result<X509_STORE*> systemStore() {
  // The leading digit keeps an unset variable apart from one set to nothing: "0" against "1".
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? "1" : "0") + (v ? v : "");
  };
  std::string key = env("SSL_CERT_FILE") + "\n" + env("SSL_CERT_DIR");
  auto& c = storeCache();
  std::lock_guard<std::mutex> l(c.mu);
  if (!c.store || c.key != key) {
    X509_STORE* s = X509_STORE_new();
    if (!s) return Error::New("cannot create a certificate store: " + opensslError());
    if (X509_STORE_set_default_paths(s) != 1) ERR_clear_error();  // an empty store trusts nothing
    if (c.store) X509_STORE_free(c.store);
    c.store = s;
    c.key = key;
  }
  // The caller gets its own reference and must free it. It is taken under the lock, so another
  // thread that replaces the cached store cannot free this one first.
  X509_STORE_up_ref(c.store);
  return c.store;
}

}  // namespace

bool IsPublic(std::string_view value) { return EqualFoldASCII(TrimSpace(value), "public"); }

std::string Fingerprint(std::string_view der) { return Sha256Hex(der); }

Trust::Trust(std::string want, std::string host, PinFunc onPin)
    : want_(std::move(want)), host_(std::move(host)), onPin_(std::move(onPin)) {}

std::string Trust::want() {
  std::lock_guard<std::mutex> l(mu_);
  return want_;
}

std::string Trust::seen() {
  std::lock_guard<std::mutex> l(mu_);
  return seen_;
}

// A chain that does not validate, or a wrong name, is a false result and not an error. Errors are
// kept for cases where no check could be made, such as an empty list or an unparseable leaf.
Result<bool> ChainsPublicly(const std::vector<std::string>& certs, const std::string& host) {
  if (certs.empty()) return Error::New("server presented no certificate");
  X509Ptr leaf = parseDER(certs[0]);
  if (!leaf) return Wrapf(Error::New(opensslError()), "unparseable server certificate: %w");
  STACK_OF(X509)* pool = sk_X509_new_null();
  if (!pool) return Error::New("cannot verify the server certificate: out of memory");
  for (size_t i = 1; i < certs.size(); i++) {
    X509Ptr x = parseDER(certs[i]);
    if (!x) {
      ERR_clear_error();
      continue;  // intermediates that do not parse are skipped
    }
    // The stack takes ownership only when the push succeeds; otherwise the smart pointer still
    // frees the certificate.
    if (sk_X509_push(pool, x.get()) > 0) x.release();
  }
  auto [store, serr] = systemStore();
  if (serr) {
    sk_X509_pop_free(pool, X509_free);
    return serr;
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  Error err;
  if (!ctx || X509_STORE_CTX_init(ctx, store, leaf.get(), pool) != 1) {
    err = Error::New("cannot verify the server certificate: " + opensslError());
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    std::string name = ServerName(host);
    // An IP literal is checked against the certificate's IP addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      // Set before verification, so a valid chain issued for another name also gives false.
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    ok = X509_verify_cert(ctx) == 1;
    ERR_clear_error();
  }
  if (ctx) X509_STORE_CTX_free(ctx);
  // Drops the reference from systemStore; the cache keeps its own.
  X509_STORE_free(store);
  sk_X509_pop_free(pool, X509_free);
  if (err) return err;
  return ok;
}

Error Trust::Verify(const std::vector<std::string>& certs) {
  if (certs.empty()) return Error::New("server presented no certificate");
  std::string fp = Fingerprint(certs[0]);
  std::string prefix = fp.substr(0, 16);

  std::string pinned;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A stored value wins. Without one, what this session saw at first contact serves as the pin.
    pinned = std::string(TrimSpace(want_));
    if (pinned.empty()) pinned = std::string(TrimSpace(seen_));
  }

  if (!pinned.empty() && !IsPublic(pinned)) {
    // An exact match is enough, without a chain check, which is how a self-signed certificate
    // keeps working.
    if (EqualFoldASCII(pinned, fp)) return {};
    auto [chains, err] = ChainsPublicly(certs, host_);
    if (err) return err;
    if (!chains) {
      return Errorf(
          "certificate for %s does not match the pinned fingerprint (%s\xE2\x80\xA6): the appliance may have been "
          "replaced. If this was expected \xE2\x80\x94 a reissued self-signed certificate \xE2\x80\x94 save the "
          "connection settings again, which clears the record so the new one is accepted",
          host_.c_str(), prefix.c_str());
    }
    bool record = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // When two handshakes upgrade the same pin together, only the first finds want_ not yet
      // public, so onPin_ is told once.
      record = !IsPublic(want_);
      want_ = "public";
      seen_ = "public";
    }
    if (record && onPin_) onPin_(host_, "public");
    return {};
  }

  auto [chains, err] = ChainsPublicly(certs, host_);
  if (err) return err;
  // Having been public once is binding: a certificate that no longer chains is refused, not pinned
  // by its fingerprint.
  if (IsPublic(pinned)) {
    if (!chains) {
      return Errorf(
          "certificate for %s no longer validates against the system trust store (%s\xE2\x80\xA6): this host "
          "presented a publicly-trusted certificate before, and a self-signed one is a downgrade",
          host_.c_str(), prefix.c_str());
    }
    return {};
  }

  // First contact.
  std::string value = chains ? "public" : fp;
  bool first = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The pin was read before the chain check ran without the lock, so another handshake may have
    // filled seen_ since. The first one sets it, and a later one passes only with the same value.
    if (seen_.empty()) {
      seen_ = value;
      first = true;
    }
    if (!EqualFoldASCII(seen_, value)) {
      return Errorf("the certificate for %s changed mid-session (%s\xE2\x80\xA6)", host_.c_str(), prefix.c_str());
    }
  }
  // Called after the lock is gone, so the callback may use want() or seen() without deadlocking.
  if (first && onPin_) onPin_(host_, value);
  return {};
}

namespace {

// Holds a share of both objects, so they live as long as the TLS context that refers to them.
struct VerifyArg {
  std::shared_ptr<Trust> trust;
  std::shared_ptr<VerifySlot> slot;
};

// OpenSSL runs this when the context is freed, which releases the shares in VerifyArg.
void freeVerifyArg(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifyArg*>(ptr); }

int verifyArgIndex() {
  // The index is process-wide and requested once; contexts share it, each with its own VerifyArg
  // in that slot.
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerifyArg);
  return idx;
}

int verifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* va = static_cast<VerifyArg*>(arg);
  std::vector<std::string> certs;
  auto addCert = [&](X509* x) {
    unsigned char* buf = nullptr;
    // With a null buffer pointer i2d_X509 allocates the output itself, hence the OPENSSL_free
    // after copying.
    int n = i2d_X509(x, &buf);
    if (n > 0) {
      certs.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      OPENSSL_free(buf);
    }
  };
  // The untrusted list holds the peer's chain as sent, leaf first.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  if (chain && sk_X509_num(chain) > 0) {
    for (int i = 0; i < sk_X509_num(chain); i++) addCert(sk_X509_value(chain, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    addCert(leaf);
  }
  Error err = va->trust->Verify(certs);
  if (err) {
    // Stored before returning 0, because the handshake failure itself carries only a numeric code
    // and not this text.
    va->slot->set(err);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

void InstallVerifier(ssl_ctx_st* ctx, std::shared_ptr<Trust> trust, std::shared_ptr<VerifySlot> slot) {
  auto* arg = new VerifyArg{std::move(trust), std::move(slot)};
  int idx = verifyArgIndex();
  // Setting ex data does not free the previous value, so a repeated install has to delete it here.
  if (auto* old = static_cast<VerifyArg*>(SSL_CTX_get_ex_data(ctx, idx))) delete old;
  SSL_CTX_set_ex_data(ctx, idx, arg);
  // SSL_VERIFY_PEER so that a refusal ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, arg);
}

}  // namespace quelt::phone
