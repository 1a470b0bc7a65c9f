// The softphone's WebSocket relay: a page's upgrade on a local HTTP server,
// the appliance session from the development appliance, and a TLS PBX that
// either echoes (so the page sees exactly what the PBX received) or stays
// silent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/phone/testclient.h"
#include "internal/phone/testserver.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::phone {

// Defined beside the relay.
std::string upgradeRequest(const http::Headers& request, const std::string& authority);
Duration setUpgradeDeadline(Duration d);

namespace {

using testing::Cert;
using testing::TLSServer;

TEST(UpgradeRequest, LinesInOrderWithThePagesWebSocketHeaders) {
  struct Case {
    std::string authority;
    std::vector<std::pair<std::string, std::string>> page;
    std::string want;
  };
  const std::string fixed = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string ua = "User-Agent: QueltClient/1.0 (softphone)\r\n";
  std::vector<Case> cases = {
      {"pbx.example:443",
       {{"Sec-WebSocket-Protocol", "sip"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "k=="},
        {"Cookie", "x=1"}, {"Sec-WebSocket-Extensions", ""}},
       "GET /pabx/ws HTTP/1.1\r\nHost: pbx.example\r\n" + fixed + "Origin: https://pbx.example\r\n" + ua +
           "Sec-WebSocket-Key: k==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n"},
      {"10.0.0.5:8089",
       {{"sec-websocket-extensions", "permessage-deflate"}, {"Sec-WebSocket-Key", "k2"}},
       "GET /pabx/ws HTTP/1.1\r\nHost: 10.0.0.5:8089\r\n" + fixed + "Origin: https://10.0.0.5:8089\r\n" + ua +
           "Sec-WebSocket-Key: k2\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"},
      {"[fd00::1]:443", {}, "GET /pabx/ws HTTP/1.1\r\nHost: [fd00::1]\r\n" + fixed + "Origin: https://[fd00::1]\r\n" + ua + "\r\n"},
      // A value that would start a line of its own is not forwarded.
      {"pbx.example:443",
       {{"Sec-WebSocket-Protocol", "sip\r\nX-Injected: 1"}, {"Sec-WebSocket-Key", "k"}},
       "GET /pabx/ws HTTP/1.1\r\nHost: pbx.example\r\n" + fixed + "Origin: https://pbx.example\r\n" + ua +
           "Sec-WebSocket-Key: k\r\n\r\n"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.page) h.Add(k, v);
    EXPECT_EQ(upgradeRequest(h, c.authority), c.want) << c.authority;
  }
}

// The page's end of the WebSocket: a plain TCP connection to the local server.
class Page {
 public:
  explicit Page(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Page() { close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Up to n bytes; fewer when the relay closes or nothing comes for 5 s.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the relay closed the connection (within 5 s).
  bool Closed() {
    char c;
    ssize_t r = recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
  // Everything up to and including the first empty line.
  std::string ReadHead() {
    std::string out;
    char c;
    while (out.size() < 8192 && out.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

std::string pageUpgrade(uint16_t port) {
  return "GET /ws?token=t HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    corvelsim::Options o;
    o.basePath = "/quelt";
    o.user = "demo";
    o.password = "demo-pass";
    auto [sim, err] = corvelsim::Sim::Start(std::move(o));
    ASSERT_FALSE(err) << err.message();
    sim_ = std::move(sim);
    pbx_ = std::make_unique<TLSServer>(pbxCert_);  // echoes
    configure(pbx_->authority(), "demo-pass");

    mux_.Handle("/ws", [this](http::ResponseWriter& w, http::Request& r) {
      client_.proxy.WebSocket(w, r);
      std::lock_guard<std::mutex> l(mu_);
      ended_++;
      cv_.notify_all();
    });
    auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(lerr) << lerr.message();
    listener_ = l;
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { mux_.ServeHTTP(w, r); });
    serving_ = std::thread([this] { (void)server_->Serve(listener_); });
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  void configure(const std::string& pbx, const std::string& password) {
    client_->Configure(sim_->BaseURL(), "demo", password, "", pbx, "");
  }

  // Waits up to 5 s until n relays have returned.
  bool waitEnded(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return ended_ >= n; });
  }

  std::string pbxSees() {
    std::string a = pbx_->authority();
    return "GET /pabx/ws HTTP/1.1\r\nHost: " + a + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: https://" +
           a + "\r\nUser-Agent: QueltClient/1.0 (softphone)\r\nSec-WebSocket-Key: " + kKey +
           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
  }

  // Opens a relay to the echoing PBX and checks the first bytes.
  std::unique_ptr<Page> open() {
    auto p = std::make_unique<Page>(listener_->Port());
    EXPECT_TRUE(p->connected());
    EXPECT_TRUE(p->Send(pageUpgrade(listener_->Port())));
    std::string want = pbxSees();
    EXPECT_EQ(p->Read(want.size()), want);
    return p;
  }

  static bool roundTrip(Page& p, const std::string& msg) { return p.Send(msg) && p.Read(msg.size()) == msg; }

  std::unique_ptr<corvelsim::Sim> sim_;
  Cert pbxCert_ = testing::MakeLeaf({"127.0.0.1"}, nullptr);
  std::unique_ptr<TLSServer> pbx_;
  testing::Appliance client_;
  http::Mux mux_;
  std::shared_ptr<http::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

TEST_F(Relay, RefusalsBeforeTheUpgrade) {
  std::string url = "http://" + listener_->Addr() + "/ws?token=t";
  for (const char* upgrade : {"", "h2c"}) {
    std::vector<std::string> headers;
    if (*upgrade) headers = {"Connection: Upgrade", std::string("Upgrade: ") + upgrade};
    auto r = testutil::Fetch("GET", url, headers);
    EXPECT_EQ(r.status, 400) << upgrade;
    EXPECT_EQ(r.body, "websocket upgrade required\n");
  }
  EXPECT_EQ(pbx_->Handshakes(), 0);
  EXPECT_TRUE(sim_->RequestsTo("/login").empty());

  std::vector<std::string> ws = {"Connection: Upgrade", "Upgrade: WebSocket", std::string("Sec-WebSocket-Key: ") + kKey};
  // Refused credentials: the PBX is never reached.
  configure(pbx_->authority(), "wrong");
  auto r = testutil::Fetch("GET", url, ws);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "cannot reach the phone server: Corvel rejected the credentials\n");
  EXPECT_EQ(pbx_->Handshakes(), 0);

  // A PBX that is not there.
  std::string gone = pbx_->authority();
  pbx_.reset();
  configure(gone, "demo-pass");
  r = testutil::Fetch("GET", url, ws);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("cannot reach the phone server: dial tcp " + gone, 0), 0u) << r.body;
}

// A writer that cannot hand its connection over.
struct NoTakeover : http::ResponseWriter {
  http::Headers h;
  int status = 0;
  bool started = false;
  std::string body;
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
    started = true;
  }
  bool Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
    return true;
  }
  bool Flush() override { return true; }
  std::optional<http::Hijacked> Hijack() override { return std::nullopt; }
  void Abort() override {}
  bool HeaderWritten() const override { return started; }
};

struct PageUpgrade : http::Request {
  PageUpgrade() {
    method = "GET";
    path = "/ws";
    header.Add("Upgrade", "websocket");
    header.Add("Sec-WebSocket-Key", kKey);
  }
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

TEST_F(Relay, WithoutTakeover) {
  // A reply already started: refused before dialling.
  NoTakeover started;
  started.WriteHeader(200);
  started.status = 0;  // record what the relay answers
  PageUpgrade r;
  client_.proxy.WebSocket(started, r);
  EXPECT_EQ(started.status, 500);
  EXPECT_EQ(started.body, "streaming unsupported\n");
  EXPECT_EQ(pbx_->Handshakes(), 0);

  // A take-over that fails after dialling: the PBX connection is closed and
  // nothing is written.
  NoTakeover w;
  client_.proxy.WebSocket(w, r);
  // The PBX counts the handshake on its own thread.
  for (int i = 0; i < 200 && pbx_->Handshakes() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pbx_->Handshakes(), 1);
  EXPECT_FALSE(w.HeaderWritten());
}

TEST_F(Relay, CopiesBothWaysFromThePBXsFirstByte) {
  Page p(listener_->Port());
  ASSERT_TRUE(p.connected());
  // The page's first frame travels in the same segment as its upgrade
  // request, so the HTTP server has already read it.
  ASSERT_TRUE(p.Send(pageUpgrade(listener_->Port()) + "\x81\x05hello"));
  std::string want = pbxSees() + "\x81\x05hello";
  EXPECT_EQ(p.Read(want.size()), want);
  EXPECT_EQ(sim_->RequestsTo("/login").size(), 1u);

  // A few megabytes each way at once, in odd-sized writes.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  std::thread writer([&] {
    for (size_t off = 0; off < big.size(); off += 40000) p.Send(big.substr(off, 40000));
  });
  std::string back = p.Read(big.size());
  writer.join();
  EXPECT_TRUE(back == big) << "got " << back.size() << " of " << big.size() << " bytes";

  // The page going away ends the relay, watch included.
  p.CloseWrite();
  EXPECT_TRUE(p.Closed());
  EXPECT_TRUE(waitEnded(1));
}

// A masked client frame, as a browser sends it.
std::string clientFrame(uint8_t opcode, const std::string& payload) {
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());  // short payloads only
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(Relay, HandshakeAndEchoWithTheAppliancesPBX) {
  std::vector<std::string> pins;
  client_->SetPinCallbacks(nullptr, [&](const std::string& h, const std::string& v) { pins.push_back(h + " " + v); });
  std::string pbx = sim_->PBXAddr();
  configure(pbx, "demo-pass");
  Page p(listener_->Port());
  ASSERT_TRUE(p.Send(pageUpgrade(listener_->Port())));
  std::string head = p.ReadHead();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
  // The accept value of the page's own key: the page completes the
  // handshake with the PBX itself.
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  EXPECT_NE(head.find(": sip\r\n"), std::string::npos) << head;

  const std::string msg = "REGISTER sip:201@pbx SIP/2.0";
  ASSERT_TRUE(p.Send(clientFrame(0x1, msg)));
  EXPECT_EQ(p.Read(2 + msg.size()), std::string("\x81") + static_cast<char>(msg.size()) + msg);

  auto ups = sim_->PBXUpgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].lines, (std::vector<std::string>{
                              "GET /pabx/ws HTTP/1.1", "Host: " + pbx, "Connection: Upgrade", "Upgrade: websocket",
                              "Origin: https://" + pbx, "User-Agent: QueltClient/1.0 (softphone)",
                              std::string("Sec-WebSocket-Key: ") + kKey, "Sec-WebSocket-Version: 13",
                              "Sec-WebSocket-Protocol: sip"}));
  EXPECT_EQ(pins, std::vector<std::string>{pbx + " " + sim_->PBXFingerprint()});

  // A broken path to the PBX ends the relay.
  sim_->ClosePBXConnections();
  EXPECT_TRUE(p.Closed());
  EXPECT_TRUE(waitEnded(1));
}

TEST_F(Relay, PBXClosingEndsTheRelay) {
  auto p = open();
  ASSERT_TRUE(roundTrip(*p, "ping"));
  pbx_.reset();
  EXPECT_TRUE(p->Closed());
  EXPECT_TRUE(waitEnded(1));
}

TEST_F(Relay, UpgradeDeadlineDropsASilentPBXAndOnlyThat) {
  Duration old = setUpgradeDeadline(std::chrono::milliseconds(300));
  struct Restore {
    Duration d;
    ~Restore() { setUpgradeDeadline(d); }
  } restore{old};

  // A PBX that answers before the deadline keeps its relay after it.
  auto p = open();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(roundTrip(*p, "still here"));

  // One that takes the request and never answers is dropped.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Cert cert = testing::MakeLeaf({"127.0.0.1"}, nullptr);
  TLSServer silent(cert, {}, [&](const testing::TestRequest&) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    return testing::TestResponse{101, {}, ""};
  });
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard<std::mutex> l(mu);
      release = true;
      cv.notify_all();
    }
  } releaser{mu, cv, release};
  configure(silent.authority(), "demo-pass");
  Page q(listener_->Port());
  ASSERT_TRUE(q.Send(pageUpgrade(listener_->Port())));
  EXPECT_TRUE(q.Closed());
  EXPECT_TRUE(waitEnded(1));
  ASSERT_EQ(silent.Requests().size(), 1u);
  EXPECT_EQ(silent.Requests()[0].target, "/pabx/ws");
  EXPECT_TRUE(roundTrip(*p, "first relay untouched"));
}

TEST_F(Relay, PathChangeWaitsForTheCallToEnd) {
  std::mutex mu;
  std::string source = "127.0.0.1";
  client_->SetPathWatch(std::chrono::milliseconds(20), [&](const std::string& remote) -> Result<std::string> {
    EXPECT_EQ(remote, "127.0.0.1");
    std::lock_guard<std::mutex> l(mu);
    return source;
  });
  SetLog([](std::string_view) {});
  auto p = open();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(roundTrip(*p, "same path"));

  client_->SetInCall(true);
  {
    std::lock_guard<std::mutex> l(mu);
    source = "192.0.2.10";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(roundTrip(*p, "call up"));
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(ended_, 0);
  }

  client_->SetInCall(false);
  EXPECT_TRUE(p->Closed());
  EXPECT_TRUE(waitEnded(1));
  SetLog(nullptr);
}

}  // namespace
}  // namespace quelt::phone
