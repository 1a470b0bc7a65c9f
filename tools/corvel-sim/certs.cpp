// Certificates made at run time: a test CA and server leaves (P-256 keys).
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

namespace {

// The free function is a template argument, so the deleter has no state and each unique_ptr stays
// the size of a raw pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Error sslError(const char* what) { return Errorf("certificate: %s failed", what); }

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length while the
  // BIO still lives.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

// Builds one extension from OpenSSL's configuration syntax. Values such as "hash" are worked out
// from the certificates in ctx, so the public key must be set before the call. X509_add_ext stores
// a copy, hence the free on both outcomes.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool isIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Makes a fresh key and its certificate: subject and validity, then issuer, then extensions, and
// last the signature, which covers all that was set before it. With a null ca the certificate is
// its own issuer and signs with its own key.
Result<KeyCert> make(const std::string& commonName, const std::vector<std::string>& hosts, bool isCA,
                     const KeyCert* ca) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return sslError("key generation");
  Cert cert(X509_new());
  if (!cert) return sslError("X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslError("serial");
  // Clearing the top bit keeps the serial positive, as a DER integer is signed: a first byte of
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), isCA ? 3650L * 86400 : 90L * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvel development appliance"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);

  PKey caKey;
  Cert caCert;
  if (ca) {
    Bio kb(BIO_new_mem_buf(ca->keyPEM.data(), int(ca->keyPEM.size())));
    caKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    Bio cb(BIO_new_mem_buf(ca->certPEM.data(), int(ca->certPEM.size())));
    caCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!caKey || !caCert) return sslError("reading the CA");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* issuer = ca ? caCert.get() : cert.get();
  // The subject key id goes first: for a self-signed CA the authority key id is read back from
  // this same certificate.
  bool ok = addExt(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (ca || isCA) ok = ok && addExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (isCA) {
    ok = ok && addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (auto& h : hosts) {
      if (!san.empty()) san += ",";
      san += (isIP(h) ? "IP:" : "DNS:") + h;
    }
    // A self-signed leaf may also be its own trust anchor (curl --cacert leaf.pem).
    ok = ok && addExt(cert.get(), issuer, NID_basic_constraints, ca ? "critical,CA:FALSE" : "critical,CA:TRUE") &&
         addExt(cert.get(), issuer, NID_key_usage, ca ? "critical,digitalSignature" : "critical,digitalSignature,keyCertSign") &&
         addExt(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
         (san.empty() || addExt(cert.get(), issuer, NID_subject_alt_name, san));
  }
  if (!ok) return sslError("extensions");
  if (X509_sign(cert.get(), ca ? caKey.get() : key.get(), EVP_sha256()) <= 0) return sslError("signing");

  KeyCert out;
  Bio cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  out.certPEM = bioText(cb.get());
  Bio kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPEM = bioText(kb.get());
  // With der null, i2d_X509 allocates the buffer itself, so OPENSSL_free has to release it. The
  // fingerprint is taken over this DER form, not the PEM text.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return sslError("encoding");
  out.fingerprint = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<KeyCert> MakeCA() { return make("Corvel Sim Test CA", {}, true, nullptr); }

// The first host doubles as the common name. With no hosts that is "localhost" and no alternative
// names are added; a null ca gives a self-signed leaf.
Result<KeyCert> MakeLeaf(const std::vector<std::string>& hosts, const KeyCert* ca) {
  return make(hosts.empty() ? "localhost" : hosts.front(), hosts, false, ca);
}

}  // namespace quelt::corvelsim
