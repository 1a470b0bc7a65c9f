/*
 * Drives a real Server over a Unix socket in a temporary folder, using the Client, curl and a
 * separate peer program that can run as another user. A shell script takes the place of
 * openconnect and a counting object that of the updater, so no real tunnel or installer is
 * involved. ChannelTest sets the environment first, then start() listens and serves on a
 * background thread, and TearDown stops it all again. The two-user tests need root, because they
 * switch user ids to check who may act on the tunnel and what others see.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/json.h"
#include "internal/control/control.h"
#include "internal/testutil/testutil.h"

namespace quelt::control {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// Reads its input to the end, then prints the line that carries the address the tests later expect
// as the tunnel's ip. The exec replaces the shell with sleep, so ending the started process ends
// the sleep too and leaves no child behind.
const char kFakeOpenconnect[] = R"(#!/bin/sh
cat > /dev/null
echo "Connected as 10.9.8.7, using SSL"
exec sleep 30
)";

// Counts calls instead of doing work. After the first CheckAsync busy stays true, and Apply
// succeeds whatever canApply holds, so a test can tell the two paths apart.
class FakeUpdater : public update::Updater {
 public:
  update::State GetState() override {
    update::State s;
    s.running = "1.2.46";
    s.staged = "1.2.47";
    s.busy = checks > 0;
    return s;
  }
  void CheckAsync() override { checks++; }
  Error CanApply() override { return canApply; }
  Error Apply() override {
    applied++;
    return {};
  }
  // Atomic because the handlers change them off the test's thread while the test body reads them.
  std::atomic<int> checks{0}, applied{0};
  Error canApply;
};

// A control server on a socket of its own, served in the background.
class ChannelTest : public ::testing::Test {
 protected:
  // The order of these members matters: sock is built from dir, and the environment entries from
  // both, in the order of declaration.
  TempDir dir;
  std::string sock = dir / "run/control.sock";
  ScopedEnv envSock{"QUELT_CONTROL_SOCKET", sock};
  // Names the account running the test as the trusted one, so Client::New accepts this server
  // without root.
  ScopedEnv envOwner{"QUELT_CONTROL_OWNER_UID", std::to_string(geteuid())};
  ScopedEnv noPolicy{"QUELT_REGISTRY_MACHINE", dir / "registry"};
  std::shared_ptr<vpn::Manager> mgr;
  std::unique_ptr<Server> srv;
  std::thread serving;

  // Call it once, at the start of a test that needs the server. The folder is opened to 0755 so
  // that other users can reach the socket below it.
  void start(std::shared_ptr<update::Updater> upd) {
    chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "openconnect", kFakeOpenconnect);
    chmod((dir / "openconnect").c_str(), 0755);
    vpn::Manager::Config cfg;
    cfg.openconnect = dir / "openconnect";
    cfg.pollPeriod = 50ms;
    // No adapters and a fixed ping time keep the manager away from the real network of the
    // machine.
    cfg.listAdapters = [] { return std::vector<vpn::Adapter>{}; };
    cfg.ping = [](const std::string&) { return 0.0; };
    mgr = vpn::Manager::New(cfg);
    auto [s, err] = Server::Listen(mgr, upd);
    ASSERT_FALSE(err) << err.message();
    srv = std::move(s);
    // Serve blocks until Close, hence the thread. It uses this fixture, so it must be joined
    // before the fixture goes away.
    serving = std::thread([this] { (void)srv->Serve(); });
  }
  // Close has to come before join, since Serve returns only then and the join would otherwise wait
  // forever. The null checks cover tests that were skipped or never called start.
  void TearDown() override {
    if (mgr) mgr->Stop(5s);
    if (srv) srv->Close();
    if (serving.joinable()) serving.join();
  }
  // A failed request becomes text starting with "ERR", which matches no state name, so waitState
  // simply keeps polling through it.
  std::string state() {
    auto [s, err] = Client::New()->Snapshot();
    return err ? "ERR " + err.message() : s.state;
  }
  // Polls up to 250 times with 20 ms between, about 5 seconds plus the requests themselves, then
  // asks once more for the result.
  bool waitState(const std::string& want) {
    for (int i = 0; i < 250 && state() != want; i++) std::this_thread::sleep_for(20ms);
    return state() == want;
  }
};

TEST_F(ChannelTest, RoutesWithoutAnUpdater) {
  start(nullptr);
  auto c = Client::New();
  // The bodies cover separate ways to fail with one message: broken JSON, JSON that is not an
  // object, a field of the wrong type, and 70000 letters, which exceed the server's limit of 65536
  // bytes. An empty server name passes the parsing and is refused by the manager instead.
  struct Case {
    std::string method, path, body;
    long status;
    std::string want;  // the body, or the error text
  } cases[] = {
      {"GET", "/update", "", 200, R"({"running":"","staged":"","checked":0,"busy":false,"error":"","disabled":false})"},
      {"POST", "/update/check", "", 409, "this build has no updater"},
      {"POST", "/update/apply", "", 409, "no update is staged"},
      {"POST", "/update/preflight", "", 409, "no update is staged"},
      {"GET", "/update/check", "", 405, "POST required"},
      {"GET", "/connect", "", 405, "POST required"},
      {"PUT", "/disconnect", "", 405, "POST required"},
      {"POST", "/connect", "{nope", 400, "invalid request body"},
      {"POST", "/connect", "[1]", 400, "invalid request body"},
      {"POST", "/connect", R"({"server":5})", 400, "invalid request body"},
      {"POST", "/connect", R"({"server":")" + std::string(70000, 'a') + R"("})", 400, "invalid request body"},
      {"POST", "/connect", R"({"server":"","username":"u","password":"p"})", 400, "the server is required"},
      {"POST", "/disconnect", "", 409, "not connected"},
      {"GET", "/health", "", 200, R"({"openconnect":true})"},
      {"GET", "/nothing", "", 404, "404 page not found"},
  };
  for (const auto& k : cases) {
    auto [r, err] = c->Do(k.method, k.path, k.body);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    // Parsing and dumping again drops the newline the server adds, so successful bodies can be
    // compared as exact text.
    auto [j, perr] = JsonParse(r.body);
    ASSERT_FALSE(perr) << r.body;
    if (k.status >= 400) EXPECT_EQ(j.value("error", ""), k.want) << k.path;
    else EXPECT_EQ(JsonDump(j), k.want) << k.path;
  }
  auto [st, err] = c->UpdateState();
  ASSERT_FALSE(err);
  EXPECT_EQ(st.running, "");
  EXPECT_EQ(c->CheckUpdate().message(), "this build has no updater");
  auto h = c->GetHealth();
  EXPECT_TRUE(h.serviceReachable);
  EXPECT_TRUE(h.openconnectPresent);
  auto [raw, rerr] = c->Do("GET", "/status", "");
  ASSERT_FALSE(rerr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(raw.body.rfind(R"({"state":"disconnected")", 0), 0u) << raw.body;
  // Every answer, errors included, is JSON.
  for (const char* path : {"/health", "/nothing"}) {
    // Client replies carry no headers, so curl fetches them. The host in the URL is a filler, as
    // the connection goes to the socket.
    auto curl = testutil::Run({"curl", "-s", "-i", "--unix-socket", sock, std::string("http://pipe") + path});
    EXPECT_NE(curl.out.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << curl.out;
  }
}

TEST_F(ChannelTest, ConnectDisconnectAndUpdateRefusalWhileTheTunnelIsUp) {
  auto upd = std::make_shared<FakeUpdater>();
  start(upd);
  auto c = Client::New();
  ASSERT_FALSE(c->Connect({"vpn.example.org", "mario", "pw", "123", ""}));
  auto [snap, err] = c->Snapshot();
  ASSERT_FALSE(err);
  EXPECT_EQ(snap.server, "vpn.example.org");
  // Connecting already counts as up, so the refusal is expected without waiting for the connected
  // state. It comes before the updater is asked, which is why applied stays 0.
  EXPECT_EQ(c->ApplyUpdate().message(), "the tunnel is up; the update will be installed at a later start");
  EXPECT_EQ(c->PreflightUpdate().message(), "the tunnel is up; the update will be installed at a later start");
  EXPECT_EQ(upd->applied, 0);
  ASSERT_TRUE(waitState("connected"));
  // The same user passes the owner check, so this refusal comes from the manager. The escaped
  // bytes are a dash in UTF-8.
  EXPECT_EQ(c->Connect({"vpn.example.org", "mario", "pw", "", ""}).message(), "already connected \xE2\x80\x94 disconnect first");
  ASSERT_FALSE(c->Disconnect());
  ASSERT_TRUE(waitState("disconnected"));

  ASSERT_FALSE(c->CheckUpdate());
  EXPECT_EQ(upd->checks, 1);
  ASSERT_FALSE(c->PreflightUpdate());
  // Preflight reports this error, but the apply route calls Apply without asking CanApply first,
  // so ApplyUpdate below still succeeds.
  upd->canApply = Error::New("the staged installer is damaged");
  EXPECT_EQ(c->PreflightUpdate().message(), "the staged installer is damaged");
  ASSERT_FALSE(c->ApplyUpdate());
  EXPECT_EQ(upd->applied, 1);
  auto [st, serr] = c->UpdateState();
  ASSERT_FALSE(serr);
  EXPECT_EQ(st.staged, "1.2.47");
  EXPECT_TRUE(st.busy);
}

// Listen probes the existing socket by connecting to it and gives up before touching the file, so
// the first server stays reachable.
TEST_F(ChannelTest, SecondServiceOnTheSameSocketIsRefused) {
  start(nullptr);
  auto [other, err] = Server::Listen(mgr, nullptr);
  EXPECT_EQ(err.message(), "control socket: another VPN service is already serving " + sock);
  // The running one still answers.
  EXPECT_EQ(state(), "disconnected");
}

TEST(Client, UnreachableServiceAndUntrustedOwner) {
  TempDir dir;
  Client gone(dir / "none.sock", 0);
  auto [r, err] = gone.Do("GET", "/status", "");
  EXPECT_EQ(err.message(), "VPN service unreachable: dial unix " + (dir / "none.sock") + ": connect: No such file or directory");
  // GetHealth has no error to return; an unreachable service shows as both flags being false.
  auto h = gone.GetHealth();
  EXPECT_FALSE(h.serviceReachable);
  EXPECT_FALSE(h.openconnectPresent);

  // A server run by this test's own account is not trusted when the
  // trusted account is another one.
  ScopedEnv envSock{"QUELT_CONTROL_SOCKET", dir / "control.sock"};
  ScopedEnv noPolicy{"QUELT_REGISTRY_MACHINE", dir / "registry"};
  auto mgr = vpn::Manager::New();
  auto [srv, serr] = Server::Listen(mgr, nullptr);
  ASSERT_FALSE(serr) << serr.message();
  std::thread serving([&] { (void)srv->Serve(); });
  // Picks an account that is surely not the one running the server: 4242 when the test is root,
  // otherwise root.
  long other = geteuid() == 0 ? 4242 : 0;
  Client wary(dir / "control.sock", other);
  auto [r2, err2] = wary.Do("GET", "/status", "");
  EXPECT_EQ(err2.message(), Format("VPN service unreachable: the VPN service's pipe belongs to %u, not to the system: it is not the "
                                   "service, and nothing is sent to it",
                                   geteuid()));
  srv->Close();
  serving.join();
  struct stat st{};
  EXPECT_NE(lstat((dir / "control.sock").c_str(), &st), 0) << "the socket is removed on close";
}

// ---- two users of one computer (needs root to act as them)

const uid_t kUserA = 42101, kUserB = 42102;

// The peer program, copied where the other users can run it whatever the
// permissions of the build folder.
std::string peerBin() {
  // The static is filled on the first call, so the program is copied once per test process. The
  // process id in the name keeps parallel runs apart.
  static const std::string path = [] {
    std::string p = "/tmp/quelt-control-peer-" + std::to_string(getpid());
    testutil::WriteFile(p, testutil::ReadFile(CONTROL_PEER_BIN));
    chmod(p.c_str(), 0755);
    return p;
  }();
  return path;
}

// Removes the copy when the test program exits. It builds the name itself, because calling
// peerBin() here would create the copy if no test had needed it.
struct PeerCleanup {
  ~PeerCleanup() { unlink(("/tmp/quelt-control-peer-" + std::to_string(getpid())).c_str()); }
} peerCleanup;

// Switches user and group and drops the extra groups, which takes root. The trusted owner is 0
// because the server in these tests runs as root.
testutil::ProcessResult asUser(uid_t uid, const std::string& sock, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", "--", peerBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, {"QUELT_CONTROL_SOCKET=" + sock, "QUELT_CONTROL_OWNER_UID=0"}, 20s);
}

struct PeerReply {
  long status = 0;
  Json body;
};

// Sends one request as uid and splits the peer's output at the first space: "409 {...}" gives
// status 409 and the JSON after it. On failure it records a test failure and returns status 0.
PeerReply call(uid_t uid, const std::string& sock, const std::string& method, const std::string& path, const std::string& body = "") {
  auto r = asUser(uid, sock, {"call", method, path, body});
  PeerReply out;
  auto sp = r.out.find(' ');
  // The peer exits with 0 even after a transport error, and "ERR message" has a space too, so the
  // prefix needs its own check.
  if (r.exitCode != 0 || sp == std::string::npos || r.out.rfind("ERR", 0) == 0) {
    ADD_FAILURE() << "peer failed: " << r.out << r.err;
    return out;
  }
  out.status = std::stol(r.out.substr(0, sp));
  out.body = JsonParse(r.out.substr(sp + 1)).value;
  return out;
}

class TwoUsersTest : public ChannelTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two other users needs root";
  }
};

TEST_F(TwoUsersTest, OwnerRuleAndMaskedView) {
  start(nullptr);
  const std::string body = R"({"server":"vpn.example.org","username":"anna","password":"pw","otp":"1"})";
  auto a = call(kUserA, sock, "POST", "/connect", body);
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body.value("server", ""), "vpn.example.org");
  // Asks the manager directly, which is not subject to masking, for up to about 2 seconds.
  for (int i = 0; i < 100 && mgr->Snapshot().state != "connected"; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(mgr->Snapshot().state, "connected");

  // The owner sees everything.
  auto mine = call(kUserA, sock, "GET", "/status");
  EXPECT_EQ(mine.body.value("state", ""), "connected");
  EXPECT_EQ(mine.body.value("ip", ""), "10.9.8.7");
  // The key is left out when the flag is false, so the owner's view must not contain it at all.
  EXPECT_FALSE(mine.body.contains("inUse"));

  // Another user sees a masked status and may not act on the tunnel.
  auto theirs = call(kUserB, sock, "GET", "/status");
  // Comparing the whole text proves that no field of the owner's session, such as the user name or
  // address, gets through.
  EXPECT_EQ(JsonDump(theirs.body),
            R"({"state":"disconnected","server":"","username":"","ip":"","error":"","since":0,"uptime":0,"downBps":0.0,"upBps":0.0,)"
            R"("rxBytes":0,"txBytes":0,"latencyMs":0.0,"inUse":true})");
  for (const char* path : {"/disconnect", "/connect"}) {
    auto refused = call(kUserB, sock, "POST", path, path == std::string("/connect") ? body : "");
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(refused.body.value("error", ""), "vpnInUse: the VPN is in use by another user of this computer");
  }
  EXPECT_EQ(mgr->Snapshot().state, "connected");

  // Once the owner has disconnected, the other user may connect and owns it.
  auto off = call(kUserA, sock, "POST", "/disconnect");
  EXPECT_EQ(off.status, 200);
  // The second user would be refused while the tunnel still counts as up, so wait for it to end.
  for (int i = 0; i < 250 && mgr->Snapshot().state != "disconnected"; i++) std::this_thread::sleep_for(20ms);
  auto b = call(kUserB, sock, "POST", "/connect", body);
  EXPECT_EQ(b.status, 202) << b.body;
  // Ownership has moved to the second user, so the former owner now gets the masked view.
  auto masked = call(kUserA, sock, "GET", "/status");
  EXPECT_EQ(masked.body.value("state", ""), "disconnected");
  EXPECT_TRUE(masked.body.value("inUse", false));
  // The fallback "x" makes a missing key fail; the field must be present and empty.
  EXPECT_EQ(masked.body.value("username", "x"), "");
}

// A socket run by an ordinary user must be turned down before the password leaves the client. No
// server is started here; the peer program listens in a folder that user owns.
TEST_F(TwoUsersTest, SocketOfAnOrdinaryUserIsRefusedAndGetsNothing) {
  chmod(dir.path().c_str(), 0755);
  const std::string userDir = dir / "user";
  ASSERT_EQ(mkdir(userDir.c_str(), 0755), 0);
  ASSERT_EQ(chown(userDir.c_str(), kUserA, kUserA), 0);
  const std::string fake = userDir + "/control.sock";
  testutil::Process impostor({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUserA), "--regid=" + std::to_string(kUserA),
                              "--clear-groups", "--", peerBin(), "listen", fake});
  ASSERT_TRUE(impostor.WaitForLine("ready", 10s)) << impostor.Output();
  // The trusted uid is passed directly, so the fixture's environment has no part in the decision.
  Client c(fake, 0);
  auto err = c.Connect({"vpn.example.org", "anna", "secret", "", ""});
  EXPECT_EQ(err.message(), Format("VPN service unreachable: the VPN service's pipe belongs to %u, not to the system: it is not "
                                  "the service, and nothing is sent to it",
                                  kUserA));
  // The peer prints its count once the client hangs up or stays silent for 1.5 seconds.
  ASSERT_TRUE(impostor.WaitForLine("received", 10s)) << impostor.Output();
  EXPECT_NE(impostor.Output().find("received 0 bytes"), std::string::npos) << impostor.Output();
}

}  // namespace
}  // namespace quelt::control
