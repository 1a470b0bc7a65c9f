// For tests: a test certificate authority and a small HTTPS server on
// loopback that serves fixed answers per path.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt::update::testing {

// Writes ca.pem (the trust store), server.pem and server.key (for 127.0.0.1
// and localhost, issued by the CA) into dir. With selfSigned the server
// certificate is its own issuer, so the CA does not vouch for it.
struct Pki {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
Pki MakePki(const std::string& dir, bool selfSigned = false);

struct Reply {
  int status = 200;
  std::string body;
  // Content-Length sent; nullopt sends the body's length. A larger value with
  // a shorter body makes the connection close early.
  std::optional<size_t> contentLength;
  std::string location;  // for redirects
};

class HttpsServer {
 public:
  explicit HttpsServer(const Pki& pki);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void Set(const std::string& path, Reply r);
  std::string URL(const std::string& path) const;  // "https://127.0.0.1:port" + path
  // Requests seen, as "GET /path"; and the user agents.
  std::vector<std::string> Requests();
  std::vector<std::string> UserAgents();
  size_t RequestCount();

 private:
  void serve();
  void handle(int fd);
  void* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
};

}  // namespace quelt::update::testing
