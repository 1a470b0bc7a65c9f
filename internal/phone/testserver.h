// Test helpers: certificates made on the spot and a small TLS server on
// loopback that answers HTTP/1.1 requests through a handler.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelt::phone::testing {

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

class TLSServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // Serves chain[0] (with key) and the further chain entries on 127.0.0.1.
  TLSServer(const Cert& leaf, std::vector<Cert> intermediates = {}, Handler handler = nullptr);
  ~TLSServer();

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Later handshakes present this certificate.
  void SetCert(const Cert& leaf, std::vector<Cert> intermediates = {});
  void SetHandler(Handler h);
  // Requests served so far.
  std::vector<TestRequest> Requests();
  int Handshakes() const { return handshakes_.load(); }
  // Without a handler, connections echo what they read.

 private:
  void acceptLoop();
  void serve(int fd);
  void serveConn(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  void* ctx_ = nullptr;  // SSL_CTX
  Handler handler_;
  std::vector<TestRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
};

// A CA certificate written to a file and named by SSL_CERT_FILE for the scope.
class TrustStore {
 public:
  explicit TrustStore(const Cert& ca);
  ~TrustStore();

 private:
  std::string path_;
  std::string oldFile_, oldDir_;
  bool hadFile_ = false, hadDir_ = false;
};

}  // namespace quelt::phone::testing
