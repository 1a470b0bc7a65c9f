/*
 * Makes P-256 certificates in memory and runs TLS servers with them on 127.0.0.1. TLSServer
 * accepts on one thread and gives each connection another, which either echoes bytes or parses
 * HTTP/1.1 requests, records them and sends what the handler returns. Context, handler, request
 * log and open descriptors are shared under mu_, so certificate and handler can change while
 * clients are connected. TrustStore points OpenSSL's certificate variables at one CA for its scope
 * and then restores them.
 */
#include "internal/testutil/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quelt::testutil {

namespace {

std::string toPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string toDER(X509* x) {
  unsigned char* buf = nullptr;
  // Given a null buffer, i2d_X509 allocates the output itself, and that memory must go back
  // through OPENSSL_free.
  int n = i2d_X509(x, &buf);
  std::string s(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return s;
}

// Returns null when pem holds no readable certificate; otherwise the caller owns the result.
X509* readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

EVP_PKEY* readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

// Both certificates go into the context because some values are computed from them: "hash" for the
// subject key identifier is taken from cert's public key, which must already be set.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make(const std::string& cn, const std::vector<std::string>& names, bool isCA, const Cert* issuer) {
  static std::atomic<long> serial{1000};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // An issuer must not repeat a serial number; the atomic counter keeps them distinct within the
  // process, also across threads.
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509* issuerCert = nullptr;
  EVP_PKEY* issuerKey = nullptr;
  if (issuer) {
    issuerCert = readCert(issuer->certPEM);
    issuerKey = readKey(issuer->keyPEM);
    // Chain building compares this name with the issuer's subject, so it is copied from the
    // issuer's certificate.
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  } else {
    X509_set_issuer_name(x, name);
  }
  X509* signer = issuerCert ? issuerCert : x;
  if (isCA) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (auto& n : names) {
      if (!san.empty()) san += ",";
      in6_addr a6;
      in_addr a4;
      bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
      san += (ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) addExt(x, signer, NID_subject_alt_name, san);
  }
  addExt(x, signer, NID_subject_key_identifier, "hash");
  // Signing comes last, since the signature covers the names, dates, key and extensions set above.
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
  Cert c{toPEM(x), keyPEM(key), toDER(x)};
  X509_free(x);
  EVP_PKEY_free(key);
  if (issuerCert) X509_free(issuerCert);
  if (issuerKey) EVP_PKEY_free(issuerKey);
  return c;
}


}  // namespace

Cert MakeCA(const std::string& commonName) { return make(commonName, {}, true, nullptr); }

Cert MakeIntermediate(const std::string& commonName, const Cert& issuer) {
  return make(commonName, {}, true, &issuer);
}

Cert MakeLeaf(const std::vector<std::string>& names, const Cert* issuer) {
  return make(names.empty() ? "server" : names[0], names, false, issuer);
}

SSL_CTX* NewServerContext(const Cert& leaf, const std::vector<Cert>& intermediates) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  X509* x = readCert(leaf.certPEM);
  EVP_PKEY* k = readKey(leaf.keyPEM);
  // The certificate goes in first so that SSL_CTX_use_PrivateKey can refuse a key that doesn't
  // match it. The context takes its own references, which is why both objects are freed whatever
  // the outcome.
  bool ok = x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("bad test certificate");
  }
  for (auto& i : intermediates) SSL_CTX_add_extra_chain_cert(ctx, readCert(i.certPEM));  // takes ownership
  return ctx;
}

void FreeServerContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

LoopbackListener ListenLoopback(int backlog) {
  LoopbackListener l;
  l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.fd, backlog) != 0) {
    if (l.fd >= 0) close(l.fd);
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof a;
  // The zeroed address asked for port 0, so the kernel picked a free port; this reads it back.
  getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

TLSServer::TLSServer(const Cert& leaf, std::vector<Cert> intermediates, Handler handler)
    : handler_(std::move(handler)) {
  ctx_ = NewServerContext(leaf, intermediates);
  auto l = ListenLoopback();
  listenFd_ = l.fd;
  port_ = l.port;
  // Started last, because the new thread uses the listener at once and its connections need ctx_.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set before shutdown wakes accept4, so the accept loop ends, and
// once the acceptor is joined conns_ and threads_ no longer gain entries. Shutting down the
// connections unblocks threads waiting in SSL_read. They are joined without mu_, because serve
// locks it on its way out.
TLSServer::~TLSServer() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  close(listenFd_);
  SSL_CTX_free(ctx_);
}

void TLSServer::SetCert(const Cert& leaf, std::vector<Cert> intermediates) {
  // Built before taking the lock: if it throws, the current certificate stays in use. Open
  // connections survive the swap, since each SSL holds its own reference to its context.
  SSL_CTX* n = NewServerContext(leaf, intermediates);
  std::lock_guard<std::mutex> l(mu_);
  SSL_CTX_free(ctx_);
  ctx_ = n;
}

void TLSServer::SetHandler(Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

std::vector<TestRequest> TLSServer::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void TLSServer::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TLSServer::serve(int fd) {
  // Clients may vanish mid-answer; that must not end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // SIGPIPE goes to the thread that wrote, so blocking it here is enough and leaves the other
  // threads' masks alone.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  serveConn(fd);
  // fd leaves conns_ and is closed under one lock, so the destructor can't shut down a number
  // already reused for another descriptor.
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (*it == fd) {
      conns_.erase(it);
      break;
    }
  }
  close(fd);
}

void TLSServer::serveConn(int fd) {
  SSL* ssl;
  {
    std::lock_guard<std::mutex> l(mu_);
    ssl = SSL_new(ctx_);
  }
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  handshakes_++;
  Handler h;
  {
    std::lock_guard<std::mutex> l(mu_);
    h = handler_;
  }
  char buf[16384];
  if (!h) {
    while (true) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (SSL_write(ssl, buf, n) <= 0) break;
    }
    SSL_free(ssl);
    return;
  }
  // Carries leftover bytes from one request to the next, since a single read can hold the end of
  // one and the start of another.
  std::string in;
  while (true) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        SSL_free(ssl);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    TestRequest req;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // In "GET /a?b=1 HTTP/1.1" sp1 is 3 and sp2 is 10, so the target is the 6 characters from
    // index 4.
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      pos = e + 2;
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // Part or all of the body may have arrived with the head, so only the missing bytes are read.
    while (in.size() < want) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        SSL_free(ssl);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    req.body = in.substr(0, want);
    in.erase(0, want);
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
      // Fetched again for each request, so SetHandler also affects open connections. The handler
      // runs without mu_ and may call Requests, which already includes this request.
      h = handler_;
    }
    TestResponse resp = h(req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
    for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // The length lets the client find the end of the answer while the connection stays open for
    // its next request.
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
  }
  SSL_free(ssl);
}

TrustStore::TrustStore(const Cert& ca) {
  char tmpl[] = "/tmp/phone-ca-XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  (void)!write(fd, ca.certPEM.data(), ca.certPEM.size());
  close(fd);
  // The flag is needed because oldFile_ alone couldn't tell an unset variable from an empty one.
  if (const char* v = getenv("SSL_CERT_FILE")) {
    hadFile_ = true;
    oldFile_ = v;
  }
  if (const char* v = getenv("SSL_CERT_DIR")) {
    hadDir_ = true;
    oldDir_ = v;
  }
  setenv("SSL_CERT_FILE", path_.c_str(), 1);
  // Replaces the default certificate folder, so that system certificates found there don't count
  // beside ca.
  setenv("SSL_CERT_DIR", "/nonexistent-phone-test", 1);
}

TrustStore::~TrustStore() {
  if (hadFile_) setenv("SSL_CERT_FILE", oldFile_.c_str(), 1);
  else unsetenv("SSL_CERT_FILE");
  if (hadDir_) setenv("SSL_CERT_DIR", oldDir_.c_str(), 1);
  else unsetenv("SSL_CERT_DIR");
  unlink(path_.c_str());
}

}  // namespace quelt::testutil
