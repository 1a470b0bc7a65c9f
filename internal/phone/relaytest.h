// Test helpers for the relays: a TLS server on loopback that reads request
// bodies as they stream in (Content-Length or chunked), keeps only their
// first bytes and counts the rest, so uploads of any size can be relayed to
// it without holding them; a fake appliance behind it; generated bodies.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/phone/internal.h"
#include "internal/phone/testclient.h"
#include "internal/phone/testserver.h"

namespace quelt::phone::relaytest {

using testing::Cert;
using testing::TestRequest;
using testing::TestResponse;

// What the server saw of one request.
struct Seen {
  TestRequest req;         // body: the first kKeep bytes only
  int64_t bodyBytes = 0;   // every body byte that arrived
  bool complete = false;   // the whole body arrived and an answer was sent
  bool done = false;       // the server is through with it
};

class StreamServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;
  static constexpr size_t kKeep = 64 * 1024;

  StreamServer(const Cert& leaf, Handler handler) : handler_(std::move(handler)) {
    ctx_ = testutil::NewServerContext(leaf);
    auto l = testutil::ListenLoopback();
    fd_ = l.fd;
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~StreamServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int c : conns_) close(c);
    close(fd_);
    testutil::FreeServerContext(ctx_);
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // Requests so far, once the server is through with each of them (a client
  // that gave up may leave the server still reading what was in flight).
  std::vector<Seen> Requests() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] {
      for (auto& s : seen_) {
        if (!s.done) return false;
      }
      return true;
    });
    return seen_;
  }

 private:
  struct Reader {
    SSL* ssl;
    std::string buf;
    size_t pos = 0;
    bool fill() {
      if (pos == buf.size()) {
        buf.clear();
        pos = 0;
      }
      char tmp[65536];
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool line(std::string& out) {
      size_t e;
      while ((e = buf.find("\r\n", pos)) == std::string::npos) {
        if (!fill()) return false;
      }
      out = buf.substr(pos, e - pos);
      pos = e + 2;
      return true;
    }
    // Passes n bytes to sink as they come.
    bool take(int64_t n, const std::function<void(const char*, size_t)>& sink) {
      while (n > 0) {
        if (pos == buf.size() && !fill()) return false;
        size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size() - pos)));
        sink(buf.data() + pos, k);
        pos += k;
        n -= static_cast<int64_t>(k);
      }
      return true;
    }
  };

  void acceptLoop() {
    while (!stopping_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve(c);
      });
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      Reader rd{ssl, {}, 0};
      while (serveOne(rd)) {
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    // The descriptor stays open (and listed) until the server ends, so a
    // number is never reused while a shutdown may still name it.
  }

  bool serveOne(Reader& rd) {
    Seen s;
    std::string first;
    if (!rd.line(first)) return false;
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    s.req.method = first.substr(0, sp1);
    s.req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string hl;
    while (rd.line(hl) && !hl.empty()) {
      auto colon = hl.find(':');
      if (colon == std::string::npos) continue;
      std::string k = hl.substr(0, colon);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = hl.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      s.req.headers[k] = v;
    }
    size_t idx;
    {
      std::lock_guard<std::mutex> l(mu_);
      idx = seen_.size();
      seen_.push_back(s);
    }
    auto sink = [&](const char* p, size_t n) {
      if (s.req.body.size() < kKeep) s.req.body.append(p, std::min(n, kKeep - s.req.body.size()));
      s.bodyBytes += static_cast<int64_t>(n);
    };
    auto record = [&] {
      s.done = true;
      std::lock_guard<std::mutex> l(mu_);
      seen_[idx] = s;
      cv_.notify_all();
    };
    bool ok = true;
    if (s.req.headers["transfer-encoding"] == "chunked") {
      while (ok) {
        std::string size;
        if (!rd.line(size)) {
          ok = false;
          break;
        }
        int64_t n = std::stoll(size, nullptr, 16);
        std::string crlf;
        if (n == 0) {
          while ((ok = rd.line(crlf)) && !crlf.empty()) {
          }
          break;
        }
        ok = rd.take(n, sink) && rd.line(crlf);
      }
    } else if (s.req.headers.count("content-length")) {
      ok = rd.take(std::stoll(s.req.headers["content-length"]), sink);
    }
    if (!ok) {
      record();
      return false;
    }
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      h = handler_;
    }
    TestResponse resp = h(s.req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
    for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
    s.complete = true;
    record();
    return SSL_write(rd.ssl, out.data(), static_cast<int>(out.size())) > 0;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

// The appliance as the relays need it, under the base path "/quelt": the
// password login with a session cookie, the chat configuration with a token
// that changes each time it is fetched, and handlers for the rest.
struct FakeAppliance {
  std::mutex mu;
  int logins = 0;
  int tokensIssued = 0;
  std::string validToken;           // the chat service accepts only this one
  int chatConfigStatus = 200;
  int expireSessionsLeft = 0;       // answer 401 to this many session requests
  std::vector<std::string> cookies;
  std::function<TestResponse(const TestRequest&)> chat;   // under /quelt/chat
  std::function<TestResponse(const TestRequest&)> files;  // under /quelt/api/files

  // Changes and reads from a test go through this lock too.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu); }

  static TestResponse json(int status, std::string body) {
    return TestResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  TestResponse handle(const TestRequest& r) {
    std::unique_lock<std::mutex> l(mu);
    std::string path = r.target.substr(0, r.target.find('?'));
    auto header = [&](const char* k) { return r.headers.count(k) ? r.headers.at(k) : std::string(); };
    if (path == "/quelt/api/system/client/sso") return json(404, "{}");
    if (path == "/quelt/login" && r.method == "POST") {
      logins++;
      std::string c = "s" + std::to_string(logins);
      cookies.push_back(c);
      return TestResponse{302, {{"Location", "/quelt/"}, {"Set-Cookie", "quelt_session=" + c + "; Path=/quelt"}}, ""};
    }
    if (path.rfind("/quelt/chat/", 0) == 0) {
      if (header("authorization") != "Bearer " + validToken || validToken.empty())
        return json(401, R"({"errcode":"M_UNKNOWN_TOKEN"})");
      auto h = chat;
      l.unlock();
      return h ? h(r) : json(200, "{}");
    }
    bool session = false;
    for (auto& c : cookies) {
      if (header("cookie").find("quelt_session=" + c) != std::string::npos) session = true;
    }
    if (!session) return json(401, R"({"error":"unauthorized"})");
    if (expireSessionsLeft > 0) {
      expireSessionsLeft--;
      cookies.clear();
      return json(401, R"({"error":"unauthorized"})");
    }
    if (path == "/quelt/api/system/chat/config") {
      if (chatConfigStatus != 200) return json(chatConfigStatus, "{}");
      tokensIssued++;
      validToken = "tok" + std::to_string(tokensIssued);
      return json(200, Json{{"configured", true}, {"accessToken", validToken}, {"userId", "@ann:corvel"}}.dump());
    }
    if (path.rfind("/quelt/api/files/", 0) == 0) {
      auto h = files;
      l.unlock();
      return h ? h(r) : json(200, "{}");
    }
    return json(404, R"({"error":"notFound"})");
  }
};

// An appliance and a client configured for it.
struct Rig {
  FakeAppliance app;
  Cert cert = testing::MakeLeaf({"127.0.0.1"}, nullptr);
  std::unique_ptr<StreamServer> server =
      std::make_unique<StreamServer>(cert, [this](const TestRequest& r) { return app.handle(r); });
  std::string authority = server->authority();
  testing::Appliance client;
  Context bg = Context::Background();

  Rig() { client->Configure("https://" + authority + "/quelt", "ann", "secret", "", "", ""); }

  // Requests whose target begins with prefix; waits (up to 10 s) until at
  // least `want` of them arrived, since a client that gave up early may be
  // done before the server has even read the request.
  std::vector<Seen> Under(const std::string& prefix, size_t want = 0) {
    std::vector<Seen> out;
    for (int i = 0; i < 1000; i++) {
      out.clear();
      for (auto& s : server->Requests()) {
        if (s.req.target.rfind(prefix, 0) == 0) out.push_back(s);
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

// A body stream that can claim a length other than what it holds.
struct TestBody : BodyStream {
  TestBody Told(int64_t n) && {
    length = n;
    return std::move(*this);
  }
};

// A body of n bytes made as it is read; length told or not.
inline TestBody Generated(int64_t n, bool tellLength) {
  auto left = std::make_shared<int64_t>(n);
  TestBody b;
  b.length = tellLength ? n : -1;
  b.read = [left](char* buf, size_t want) -> Result<size_t> {
    size_t k = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(want)));
    std::memset(buf, 'q', k);
    *left -= static_cast<int64_t>(k);
    return k;
  };
  return b;
}

inline BodyStream Bytes(std::string s) {
  auto data = std::make_shared<std::string>(std::move(s));
  auto pos = std::make_shared<size_t>(0);
  BodyStream b;
  b.length = static_cast<int64_t>(data->size());
  b.read = [data, pos](char* buf, size_t want) -> Result<size_t> {
    size_t k = std::min(want, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
  return b;
}

// Replaces v and e with a result (a stream held in v is closed first).
template <class T>
void Take(T& v, Error& e, Result<T> r) {
  if constexpr (std::is_base_of_v<RelayStream, T>) (void)v.Close();
  v = std::move(r.value);
  e = r.err;
}

// Reads a relayed answer whole.
inline std::string ReadAll(RelayStream& s) {
  std::string out;
  char buf[16384];
  while (true) {
    auto [n, err] = s.Read(buf, sizeof buf);
    if (err || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace quelt::phone::relaytest
