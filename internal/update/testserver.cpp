/*
 * Serves canned replies over HTTPS from a single background thread and records what each client
 * asked for. The constructor loads the certificate and key, opens the loopback socket and starts
 * the thread, which answers one request per connection, one connection at a time. The reply table
 * and the request logs are shared between that thread and the test, so both sides take mu_ around
 * them. A test has to set a reply before its client asks for the path, or the client gets a 404.
 */
#include "internal/update/testserver.h"

#include "internal/testutil/testutil.h"
#include "internal/testutil/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quelt::update::testing {

namespace {

bool writeAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Pki MakePki(const std::string& dir, bool selfSigned) {
  Pki p{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  testutil::Cert ca = testutil::MakeCA("quelt test ca");
  testutil::Cert leaf = testutil::MakeLeaf({"127.0.0.1", "localhost"}, selfSigned ? nullptr : &ca);
  testutil::WriteFile(p.caFile, ca.certPEM);
  testutil::WriteFile(p.certFile, leaf.certPEM);
  testutil::WriteFile(p.keyFile, leaf.keyPEM);
  return p;
}

HttpsServer::HttpsServer(const Pki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, pki.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    // The destructor does not run for a constructor that throws, so the context is freed just
    // above.
    throw std::runtime_error("test server certificate");
  }
  ctx_ = ctx;
  auto l = testutil::ListenLoopback(16);
  fd_ = l.fd;
  port_ = l.port;
  // Started last, because serve() and handle() need fd_ and ctx_ in place.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  // Waits for the connection in progress; the socket and the context may go only after the thread
  // has stopped using them.
  if (thread_.joinable()) thread_.join();
  close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::Set(const std::string& path, Reply r) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(r);
}

std::string HttpsServer::URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> HttpsServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> HttpsServer::UserAgents() {
  std::lock_guard lock(mu_);
  return agents_;
}

size_t HttpsServer::RequestCount() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stop_ while no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    handle(c);
    close(c);
  }
}

void HttpsServer::handle(int fd) {
  // A silent client fails its read after five seconds, so it cannot hold the only thread, and with
  // it the destructor, for good.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from position
  // 4.
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    SSL_free(ssl);
    return;
  }
  std::string method = head.substr(0, sp1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string agent;
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t end = head.find("\r\n", pos + 2);
    if (end == std::string::npos) break;
    std::string line = head.substr(pos + 2, end - pos - 2);
    if (line.size() > 11 && strncasecmp(line.c_str(), "user-agent:", 11) == 0) {
      agent = line.substr(11);
      while (!agent.empty() && agent.front() == ' ') agent.erase(0, 1);
    }
    pos = end;
  }
  Reply r;
  bool found = false;
  {
    // The request is logged before the answer goes out, so a client that has its reply can already
    // find it in Requests(). The reply is copied so that sending happens without the lock.
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + path);
    agents_.push_back(agent);
    if (auto it = replies_.find(path); it != replies_.end()) {
      r = it->second;
      found = true;
    }
  }
  if (!found) r = Reply{404, "not found\n"};
  const char* reason = r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : r.status == 302 ? "Found" : "Error";
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  out += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n";
  if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (writeAll(ssl, out)) {
    // Large bodies go out in pieces so the client sees a stream.
    for (size_t off = 0; off < r.body.size(); off += 1 << 20) {
      if (!writeAll(ssl, r.body.substr(off, 1 << 20))) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace quelt::update::testing
