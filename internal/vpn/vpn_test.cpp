#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/base/paths.h"
#include "internal/registry/registry.h"
#include "internal/testutil/testutil.h"
#include "internal/vpn/manager.h"
#include "internal/vpn/validate.h"

namespace quelt::vpn {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

const char kHost[] = "the server is not a valid host name";
const char kV6[] = "the server is not a valid IPv6 address";
const char kBrackets[] = "an IPv6 server must be written in brackets, e.g. [2001:db8::1]";
const char kPort[] = "the server's port must be a number between 1 and 65535";

std::string msg(const Error& e) { return e ? e.message() : ""; }

TEST(ValidateServer, Table) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 253 bytes: four labels of 63 and a one-byte label.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string server;
    std::string want;
  } cases[] = {
      {"", "the server is required"},
      {"vpn.example.org", ""},
      {"vpn.example.org:8443", ""},
      {"vpn.example.org.", ""},
      {"10.1.2.3", ""},
      {"10.1.2.3:443", ""},
      {"[2001:db8::1]", ""},
      {"[2001:db8::1]:8443", ""},
      {"2001:db8::1", kBrackets},
      {"[10.1.2.3]", kV6},
      {"[::ffff:10.1.2.3]", kV6},
      {"[zz::1]", kV6},
      {"[2001:db8::1", kHost},
      {"[2001:db8::1]x", kHost},
      {"[2001:db8::1]:", kPort},
      {"[2001:db8::1]:0", kPort},
      {"vpn.example.org:0", kPort},
      {"vpn.example.org:", kPort},
      {"vpn.example.org:65536", kPort},
      {"vpn.example.org:65535", ""},
      {"vpn.example.org:https", kPort},
      {"-vpn.example.org", kHost},
      {"vpn..example.org", kHost},
      {"vpn_x.example.org", kHost},
      {"vpn.example.org-", kHost},
      {"a b", kHost},
      {name253 + ".", ""},
      {name253 + "..", kHost},
      {name253 + "b", kHost},
      {label63 + ".org", ""},
      {label64 + ".org", kHost},
      {std::string(262, 'a'), kHost},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(ValidateServer(c.server)), c.want) << c.server;
}

TEST(ValidateUsername, Table) {
  const char kBad[] = "the username is not valid";
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"", "the username is required"},
      {"mario.rossi", ""},
      {"DOMAIN\\mario", ""},
      {"mario rossi", ""},
      {"m\xC3\xA0rio", ""},
      {" mario", kBad},
      {"mario ", kBad},
      {"mario\t", kBad},
      {"mario\xC2\xA0", kBad},       // no-break space at the end
      {"\xE3\x80\x80mario", kBad},   // ideographic space at the start
      {"ma\nrio", kBad},
      {"ma\x7Frio", kBad},
      {std::string(256, 'u'), ""},
      {std::string(257, 'u'), kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(ValidateUsername(c.name)), c.want) << c.name;
}

TEST(ValidateServerCert, Table) {
  const std::string bad =
      "the certificate pin is not in a form openconnect accepts (pin-sha256:\xE2\x80\xA6, sha256:\xE2\x80\xA6, "
      "sha1:\xE2\x80\xA6 or a hex SHA-1)";
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {"", true},
      {"pin-sha256:" + std::string(43, 'A') + "=", true},
      {"pin-sha256:abc+/==", true},
      {"pin-sha256:abc", false},
      {"pin-sha256:" + std::string(44, 'A'), false},
      {"pin-sha256:abcd===", false},
      {"sha256:" + std::string(64, 'f'), true},
      {"sha256:" + std::string(65, 'f'), false},
      {"sha1:0123abcd", true},
      {"sha1:0123abcg", false},
      {std::string(40, 'A'), true},
      {std::string(41, 'A'), false},
      {"abc", false},
      {"md5:0123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(ValidateServerCert(c.pin)), c.ok ? "" : bad) << c.pin;
}

TEST(Validate, OrderIsServerUserPin) {
  EXPECT_EQ(msg(Validate({"", "", "", "", "x"})), "the server is required");
  EXPECT_EQ(msg(Validate({"vpn.example.org", "", "", "", "x"})), "the username is required");
  EXPECT_NE(msg(Validate({"vpn.example.org", "u", "", "", "x"})), "");
  EXPECT_EQ(msg(Validate({"vpn.example.org", "u", "", "", ""})), "");
}

TEST(Allowlist, CanonicalFormsAndMatching) {
  EXPECT_EQ(CanonicalServer("VPN.Example.ORG."), "vpn.example.org:443");
  EXPECT_EQ(CanonicalServer("vpn.example.org:0443"), "vpn.example.org:443");
  EXPECT_EQ(CanonicalServer("vpn.example.org:x"), "vpn.example.org:443");
  EXPECT_EQ(CanonicalServer("[2001:DB8::1]:8443"), "[2001:db8::1]:8443");
  std::vector<std::string> list = {"VPN.EXAMPLE.ORG.", "[2001:db8::1]:443", "other.example.org:8443"};
  EXPECT_TRUE(ServerAllowed("vpn.example.org:443", list));
  EXPECT_TRUE(ServerAllowed("vpn.example.org", list));
  EXPECT_TRUE(ServerAllowed("[2001:db8::1]", list));
  EXPECT_TRUE(ServerAllowed("other.example.org:8443", list));
  EXPECT_FALSE(ServerAllowed("other.example.org", list));
  EXPECT_FALSE(ServerAllowed("vpn.example.org:8443", list));
  EXPECT_FALSE(ServerAllowed("vpn.example.org", {}));
}

TEST(Allowlist, ParseServerList) {
  auto [list, err] = ParseServerList("a.example.org, b.example.org;c.example.org\r\n# all commented\n\td.example.org # e.example.org\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(list, (std::vector<std::string>{"a.example.org", "b.example.org", "c.example.org", "d.example.org"}));

  auto [empty, eerr] = ParseServerList("# nothing here\n\n , ;");
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());

  auto [bad, berr] = ParseServerList("ok.example.org bad_host.example.org");
  EXPECT_EQ(msg(berr), "\"bad_host.example.org\": the server is not a valid host name");
}

class PolicyTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv env{"QUELT_REGISTRY_MACHINE", dir.path()};
  void set(const registry::Value& v) { ASSERT_FALSE(registry::Write(registry::Hive::Machine, kPolicyKey, kPolicyValue, v)); }
};

TEST_F(PolicyTest, NoKeyOrNoValueAllowsEverything) {
  EXPECT_EQ(msg(CheckAllowed("vpn.example.org")), "");
  ASSERT_FALSE(registry::Write(registry::Hive::Machine, kPolicyKey, "Other", registry::Value::Sz("x")));
  EXPECT_EQ(msg(CheckAllowed("vpn.example.org")), "");
}

TEST_F(PolicyTest, Outcomes) {
  const std::string refused = "serverNotAllowed: vpn.example.org is not among the VPN servers this computer's administrator allows";
  // Multi-string and string policies.
  set(registry::Value::MultiSz({"a.example.org", "VPN.EXAMPLE.ORG."}));
  EXPECT_EQ(msg(CheckAllowed("vpn.example.org:443")), "");
  EXPECT_EQ(msg(CheckAllowed("b.example.org")), "serverNotAllowed: b.example.org is not among the VPN servers this computer's administrator allows");
  set(registry::Value::Sz("a.example.org; vpn.example.org"));
  EXPECT_EQ(msg(CheckAllowed("vpn.example.org")), "");
  // A policy holding only a comment allows no server.
  set(registry::Value::Sz("# nobody"));
  EXPECT_EQ(msg(CheckAllowed("vpn.example.org")), refused);
  // An unparsable policy and a value of another type refuse.
  set(registry::Value::Sz("good.example.org bad_one"));
  EXPECT_EQ(msg(CheckAllowed("good.example.org")),
            "serverNotAllowed: the AllowedVpnServers policy is not valid: \"bad_one\": the server is not a valid host name");
  set(registry::Value::Dword(1));
  EXPECT_EQ(msg(CheckAllowed("vpn.example.org")), "serverNotAllowed: the AllowedVpnServers policy is neither REG_MULTI_SZ nor REG_SZ");
}

TEST_F(PolicyTest, UnreadablePolicyRefuses) {
  auto [file, err] = registry::KeyFile(registry::Hive::Machine, kPolicyKey);
  ASSERT_FALSE(err);
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + file + "')\"").c_str()), 0);
  WriteFile(file, "{not json");
  auto e = CheckAllowed("vpn.example.org");
  EXPECT_EQ(msg(e).rfind("serverNotAllowed: the AllowedVpnServers policy cannot be read: ", 0), 0u) << msg(e);
}

TEST(AddressFromLine, Table) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"Connected as 10.9.8.7, using SSL, with DTLS in progress", "10.9.8.7"},
      {"Configured as 192.168.1.20, with SSL connected and DTLS disabled", "192.168.1.20"},
      {"CONNECTED AS   172.16.0.5", "172.16.0.5"},
      {"Got address; assigned\t10.0.0.1234", "10.0.0.123"},
      {"Connected as: 10.1.1.1", ""},
      {"Connected as10.1.1.1", ""},
      {"assigned 1234.5.6.7 then assigned 10.2.3.4", "10.2.3.4"},
      {"POST https://vpn.example.org/", ""},
      {"Connected as fe80::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressFromLine(c.line).value_or(""), c.want) << c.line;
}

TEST(ServerHost, Forms) {
  EXPECT_EQ(ServerHost("vpn.example.org:8443"), "vpn.example.org");
  EXPECT_EQ(ServerHost("vpn.example.org"), "vpn.example.org");
  EXPECT_EQ(ServerHost("[2001:db8::1]:443"), "2001:db8::1");
}

// Whoever can write beside the program cannot choose what the root service
// runs as openconnect: a copy planted there is never taken.
TEST(FindOpenconnect, NeverTheOneBesideTheProgram) {
  auto [exe, err] = ExecutablePath();
  ASSERT_FALSE(err);
  const std::string dir = exe.substr(0, exe.rfind('/')) + "/openconnect";
  const std::string planted = dir + "/openconnect";
  ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true);
  WriteFile(planted, "#!/bin/sh\ntouch \"$0.ran\"\n");
  chmod(planted.c_str(), 0755);
  auto found = FindOpenconnect();
  Manager::Config cfg;
  auto mgr = Manager::New(cfg);
  auto chosen = mgr->Openconnect();
  unlink(planted.c_str());
  rmdir(dir.c_str());
  for (const auto& r : {found, chosen}) {
    if (r.err) {
      EXPECT_EQ(r.err.message(), "openconnect not found \xE2\x80\x94 install the openconnect package (apt-get install openconnect)");
    } else {
      EXPECT_TRUE(r.value == "/usr/sbin/openconnect" || r.value == "/usr/bin/openconnect") << r.value;
    }
  }
}

TEST(Ping, LoopbackAnswerUnderAMillisecondShowsAsPointFour) {
  double ms = Ping("127.0.0.1");
  if (ms == 0) GTEST_SKIP() << "no ICMP socket is available to this user";
  // Loopback answers well under a millisecond; a busy machine may take longer,
  // but a figure is always whole milliseconds or 0.4.
  EXPECT_TRUE(ms == 0.4 || (ms >= 1 && ms == static_cast<double>(static_cast<long>(ms)))) << ms;
  EXPECT_EQ(Ping("no-such-host.invalid"), 0);
}

// ---- the manager with a stand-in openconnect

// A script that records its command line, working folder and input, then
// behaves as the "mode" file beside it says.
const char kFakeOpenconnect[] = R"(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args"
pwd > "$d/cwd"
cat > "$d/stdin"
mode=$(cat "$d/mode" 2>/dev/null)
case "$mode" in
  connect) echo "POST https://server/"; echo "Connected as 10.9.8.7, using SSL"; exec sleep 30 ;;
  exit0) echo "Connected as 10.9.8.7, using SSL"; exit 0 ;;
  exit2) echo "Login failed."; exit 2 ;;
  selfkill) kill -KILL $$ ;;
  *) exec sleep 30 ;;
esac
)";

class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv noPolicy{"QUELT_REGISTRY_MACHINE", dir / "no-registry"};
  std::string exe = dir / "openconnect";
  std::mutex mu;
  std::vector<Adapter> adapters;
  double pingMs = 0;

  void SetUp() override {
    WriteFile(exe, kFakeOpenconnect);
    chmod(exe.c_str(), 0755);
  }
  std::shared_ptr<Manager> make() {
    Manager::Config cfg;
    cfg.openconnect = exe;
    cfg.pollPeriod = 50ms;
    cfg.sysfsRoot = dir / "sys";
    cfg.killGrace = 2s;
    cfg.listAdapters = [this] {
      std::lock_guard lock(mu);
      return adapters;
    };
    cfg.ping = [this](const std::string& host) {
      std::lock_guard lock(mu);
      pinged = host;
      return pingMs;
    };
    return Manager::New(cfg);
  }
  void mode(const std::string& m) { WriteFile(dir / "mode", m); }
  template <class F>
  bool waitFor(F cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }
  std::string pinged;
};

TEST_F(ManagerTest, CommandLineAndInputAsTheChildSeesThem) {
  mode("connect");
  WriteFile(dir / "cacert.pem", "ca");
  auto m = make();
  Options o{"vpn.example.org:8443", "-mario", "pa ss", "123456", "sha256:abcdef01"};
  ASSERT_FALSE(m->Connect(o));
  EXPECT_EQ(m->Snapshot().state, kConnecting);
  ASSERT_TRUE(waitFor([&] { return ReadFile(dir / "stdin").size() == 12; }));
  EXPECT_EQ(ReadFile(dir / "stdin"), "pa ss123456\n");
  EXPECT_EQ(ReadFile(dir / "args"),
            "--protocol=anyconnect\n--user=-mario\n--passwd-on-stdin\n--non-inter\n--interface=queltvpn\n--cafile=" +
                (dir / "cacert.pem") + "\n--servercert=sha256:abcdef01\n--\nvpn.example.org:8443\n");
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  EXPECT_EQ(ReadFile(dir / "cwd"), std::string(real) + "\n");
  EXPECT_EQ(msg(m->Connect(o)), "already connected \xE2\x80\x94 disconnect first");
  m->Stop(5s);
}

TEST_F(ManagerTest, NoCafileOrPinWhenAbsent) {
  mode("connect");
  auto m = make();
  ASSERT_FALSE(m->Connect({"vpn.example.org", "mario", "pw", "", ""}));
  ASSERT_TRUE(waitFor([&] { return ReadFile(dir / "stdin") == "pw\n"; }));
  EXPECT_EQ(ReadFile(dir / "args"), "--protocol=anyconnect\n--user=mario\n--passwd-on-stdin\n--non-inter\n--interface=queltvpn\n--\nvpn.example.org\n");
  m->Stop(5s);
}

TEST_F(ManagerTest, RefusalsStartNothing) {
  auto m = make();
  struct Case {
    Options o;
    std::string want;
  } cases[] = {
      {{"", "u", "p", "", ""}, "the server is required"},
      {{"vpn.example.org", "", "p", "", ""}, "the username is required"},
      {{"vpn.example.org", "u", "", "123", ""}, "AD password is required"},
      {{"vpn.example.org", "u", "p\n", "", ""}, "the password and the one-time code cannot contain line breaks"},
      {{"vpn.example.org", "u", "p", "12\r3", ""}, "the password and the one-time code cannot contain line breaks"},
  };
  for (const auto& c : cases) EXPECT_EQ(msg(m->Connect(c.o)), c.want);
  {
    // The allowlist is checked before the password.
    ScopedEnv policy{"QUELT_REGISTRY_MACHINE", dir / "reg"};
    ASSERT_FALSE(registry::Write(registry::Hive::Machine, kPolicyKey, kPolicyValue, registry::Value::Sz("")));
    EXPECT_EQ(msg(m->Connect({"vpn.example.org", "u", "", "", ""})),
              "serverNotAllowed: vpn.example.org is not among the VPN servers this computer's administrator allows");
  }
  EXPECT_EQ(msg(m->Disconnect()), "not connected");
  EXPECT_EQ(m->Snapshot().state, kDisconnected);
  EXPECT_FALSE(testutil::ReadFile(dir / "args").size());
}

TEST_F(ManagerTest, ConnectedFromOutputThenDisconnected) {
  mode("connect");
  auto m = make();
  ASSERT_FALSE(m->Connect({"vpn.example.org:8443", "mario", "pw", "1", ""}));
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kConnected; }));
  auto s = m->Snapshot();
  EXPECT_EQ(s.ip, "10.9.8.7");
  EXPECT_EQ(s.server, "vpn.example.org:8443");
  EXPECT_EQ(s.username, "mario");
  EXPECT_GT(s.since, 0);
  {
    std::lock_guard lock(mu);
    pingMs = 0.4;
  }
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().latencyMs == 0.4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pinged, "vpn.example.org");
    pingMs = 0;  // a failed measurement keeps the last figure
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(m->Snapshot().latencyMs, 0.4);

  ASSERT_FALSE(m->Disconnect());
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kDisconnected; }));
  s = m->Snapshot();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.ip, "");
  EXPECT_EQ(s.since, 0);
  EXPECT_EQ(s.latencyMs, 0);
  EXPECT_EQ(s.server, "vpn.example.org:8443");  // the last attempt stays visible
}

TEST_F(ManagerTest, ExitOnItsOwnIsAnError) {
  auto m = make();
  mode("exit2");
  ASSERT_FALSE(m->Connect({"vpn.example.org", "mario", "pw", "", ""}));
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kError; }));
  EXPECT_EQ(m->Snapshot().error, "openconnect exited: exit status 2");

  mode("exit0");
  ASSERT_FALSE(m->Connect({"vpn.example.org", "mario", "pw", "", ""}));
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kError && m->Snapshot().error != "openconnect exited: exit status 2"; }));
  EXPECT_EQ(m->Snapshot().error, "connection closed by the server");
  EXPECT_EQ(msg(m->Disconnect()), "not connected");

  mode("selfkill");
  ASSERT_FALSE(m->Connect({"vpn.example.org", "mario", "pw", "", ""}));
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().error == "openconnect exited: signal: killed"; }));
  EXPECT_EQ(m->Snapshot().state, kError);
}

TEST_F(ManagerTest, CountersFromTheAdapterWrapSafely) {
  mode("sleep");
  const std::string stats = dir / "sys/class/net/queltvpn/statistics";
  ASSERT_EQ(system(("mkdir -p '" + stats + "'").c_str()), 0);
  auto setCounters = [&](uint64_t rx, uint64_t tx) {
    WriteFile(stats + "/rx_bytes.tmp", std::to_string(rx) + "\n");
    WriteFile(stats + "/tx_bytes.tmp", std::to_string(tx) + "\n");
    rename((stats + "/rx_bytes.tmp").c_str(), (stats + "/rx_bytes").c_str());
    rename((stats + "/tx_bytes.tmp").c_str(), (stats + "/tx_bytes").c_str());
  };
  // A 32-bit kernel's counters just below the wrap; a 64-bit kernel's high
  // bits are ignored the same way.
  setCounters(0xFFFFFF00ull, (7ull << 32) | 0xFFFFFFF0ull);
  auto m = make();
  ASSERT_FALSE(m->Connect({"vpn.example.org", "mario", "pw", "", ""}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m->Snapshot().state, kConnecting);  // no address yet
  {
    std::lock_guard lock(mu);
    adapters = {{3, "eth0", "", "192.168.1.2"}, {9, "queltvpn", "", "10.7.7.7"}};
  }
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kConnected; }));
  EXPECT_EQ(m->Snapshot().ip, "10.7.7.7");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(m->Snapshot().rxBytes, 0u);
  setCounters(0x100ull, (8ull << 32) | 0x10ull);  // both wrapped
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().rxBytes != 0; }));
  auto s = m->Snapshot();
  EXPECT_EQ(s.rxBytes, 0x200u);
  EXPECT_EQ(s.txBytes, 0x20u);
  EXPECT_GT(s.downBps, 0);
  EXPECT_GT(s.upBps, 0);
  EXPECT_NEAR(s.downBps / s.upBps, 16.0, 0.01);
  m->Stop(5s);
  EXPECT_EQ(m->Snapshot().rxBytes, 0u);
}

}  // namespace
}  // namespace quelt::vpn
