// TLS for tests: certificates made on the spot, a trust store for the scope,
// server contexts and loopback listeners, and a small HTTPS server that
// answers HTTP/1.1 requests through a handler.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quelt::testutil {

struct Cert {
  std::string certPEM;
  std::string keyPEM;
  std::string der;
};

// A CA certificate (self-signed, may sign others).
Cert MakeCA(const std::string& commonName);
// An intermediate CA signed by issuer.
Cert MakeIntermediate(const std::string& commonName, const Cert& issuer);
// A server certificate for the names (DNS names or IP literals); signed by
// issuer, or self-signed when issuer is null.
Cert MakeLeaf(const std::vector<std::string>& names, const Cert* issuer);

// A server context presenting leaf and the intermediates; throws on a bad
// certificate. The caller frees it with FreeServerContext.
ssl_ctx_st* NewServerContext(const Cert& leaf, const std::vector<Cert>& intermediates = {});
void FreeServerContext(ssl_ctx_st* ctx);

// A listening TCP socket on 127.0.0.1 with a port of its own; throws when
// none can be had.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener ListenLoopback(int backlog = 64);

// A CA certificate written to a file and named by SSL_CERT_FILE for the scope.
class TrustStore {
 public:
  explicit TrustStore(const Cert& ca);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

 private:
  std::string path_;
  std::string oldFile_, oldDir_;
  bool hadFile_ = false, hadDir_ = false;
};

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Without a handler, connections echo what they read.
class TLSServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // Serves leaf (with its key) and the intermediates on 127.0.0.1.
  TLSServer(const Cert& leaf, std::vector<Cert> intermediates = {}, Handler handler = nullptr);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Later handshakes present this certificate.
  void SetCert(const Cert& leaf, std::vector<Cert> intermediates = {});
  void SetHandler(Handler h);
  // Requests served so far.
  std::vector<TestRequest> Requests();
  int Handshakes() const { return handshakes_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void serveConn(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  ssl_ctx_st* ctx_ = nullptr;
  Handler handler_;
  std::vector<TestRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
};

}  // namespace quelt::testutil
