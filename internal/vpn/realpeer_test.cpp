// The manager with the real openconnect against a real ocserv. Each runs in
// a network namespace of its own, joined by a veth pair that this test makes
// and removes; no address outside those namespaces is ever used.
//
// The outer test (needs root) builds the namespaces and the server, then runs
// this same program inside the client namespace with QUELT_VPN_INNER set,
// where the Inner test drives the manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "internal/testutil/testutil.h"
#include "internal/vpn/manager.h"

namespace quelt::vpn {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

const char kServerIP[] = "10.212.77.1";
const char kClientIP[] = "10.212.77.2";
const char kPort[] = "4443";
const char kTunnelServer[] = "10.213.0.1";  // ocserv's end of the tunnel
const char kUser[] = "anna";
const char kPassword[] = "s3cret pass";
const char kCode[] = "493817";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string shOut(const std::string& cmd) {
  auto r = testutil::Run({"/bin/sh", "-c", cmd}, {}, 60s);
  return r.out;
}

template <class F>
bool waitFor(F cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

// ---- inside the client namespace

TEST(RealPeerInner, Scenario) {
  if (env("QUELT_VPN_INNER").empty()) GTEST_SKIP() << "runs only inside the namespaces RealPeer.OpenconnectAgainstOcserv makes";
  Manager::Config cfg;
  cfg.openconnect = "/usr/sbin/openconnect";
  auto m = Manager::New(cfg);
  const std::string server = std::string(kServerIP) + ":" + kPort;
  const std::string pin = env("QUELT_VPN_PIN");

  // Connecting, then connected with the tunnel's address.
  ASSERT_FALSE(m->Connect({server, kUser, kPassword, kCode, pin}));
  EXPECT_EQ(m->Snapshot().state, kConnecting);
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state != kConnecting; }, 40s)) << m->Snapshot().state;
  auto s = m->Snapshot();
  ASSERT_EQ(s.state, kConnected) << s.error;
  EXPECT_EQ(s.ip.rfind("10.213.0.", 0), 0u) << s.ip;
  EXPECT_GT(s.since, 0);
  EXPECT_EQ(s.username, kUser);

  // openconnect reports its address before its script has set the adapter up.
  auto t0 = std::chrono::steady_clock::now();
  bool adapterUp = waitFor(
      [&] {
        for (const auto& a : ListAdapters()) {
          if (a.name == kAdapterName && a.ipv4 == s.ip) return true;
        }
        return false;
      },
      30s);
  ASSERT_TRUE(adapterUp) << shOut("ip addr");
  std::cerr << "adapter up after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";

  // Traffic across the tunnel moves the counters; the server answers pings.
  uint64_t rx0 = s.rxBytes, tx0 = s.txBytes;
  // The script adds the route just after the address: ask until it answers.
  double tunnelPing = 0;
  waitFor([&] { return (tunnelPing = Ping(kTunnelServer)) > 0; }, 15s);
  EXPECT_GT(tunnelPing, 0) << "no answer from the far end of the tunnel; client " << s.ip << "\n" << shOut("ip addr; ip route");
  for (int i = 0; i < 3; i++) Ping(kTunnelServer);
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().rxBytes > rx0 && m->Snapshot().txBytes > tx0; }, 10s))
      << m->Snapshot().rxBytes << " " << m->Snapshot().txBytes;
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().latencyMs > 0; }, 10s));
  EXPECT_GE(m->Snapshot().uptime, 0);

  // Disconnect.
  ASSERT_FALSE(m->Disconnect());
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kDisconnected; }, 15s)) << m->Snapshot().state;
  EXPECT_EQ(m->Snapshot().error, "");
  EXPECT_EQ(m->Snapshot().ip, "");

  // A wrong password (the right password without the code) ends in an error.
  ASSERT_FALSE(m->Connect({server, kUser, kPassword, "", pin}));
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kError; }, 40s)) << m->Snapshot().state;
  EXPECT_EQ(m->Snapshot().error.rfind("openconnect exited: exit status ", 0), 0u) << m->Snapshot().error;

  // Connected again, then the server ends the session.
  ASSERT_FALSE(m->Connect({server, kUser, kPassword, kCode, pin}));
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kConnected; }, 40s)) << m->Snapshot().error;
  auto occtl = testutil::Run({"/usr/sbin/ip", "netns", "exec", env("QUELT_VPN_NS_SRV"), "/usr/bin/occtl", "-s",
                              env("QUELT_VPN_OCCTL"), "disconnect", "user", kUser});
  ASSERT_EQ(occtl.exitCode, 0) << occtl.out << occtl.err;
  ASSERT_TRUE(waitFor([&] { return m->Snapshot().state == kError; }, 30s)) << m->Snapshot().state;
  const std::string why = m->Snapshot().error;
  std::cerr << "server ended the session: " << why << "\n";
  EXPECT_TRUE(why == "connection closed by the server" || why.rfind("openconnect exited: ", 0) == 0) << why;
  EXPECT_EQ(m->Snapshot().ip, "");
}

// ---- the namespaces and the server

class RealPeer : public ::testing::Test {
 protected:
  std::string tag = std::to_string(getpid() % 100000);
  std::string nsSrv = "qvs" + tag, nsCli = "qvc" + tag;
  bool made = false;

  void TearDown() override {
    if (!made) return;
    sh("ip netns pids " + nsSrv + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
    sh("ip netns pids " + nsCli + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
    sh("ip netns del " + nsSrv + " 2>/dev/null");
    sh("ip netns del " + nsCli + " 2>/dev/null");
  }
};

TEST_F(RealPeer, OpenconnectAgainstOcserv) {
  if (!env("QUELT_VPN_INNER").empty()) GTEST_SKIP() << "the inner run";
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces and a tunnel device need root";
  for (const char* tool : {"/usr/sbin/openconnect", "/usr/sbin/ocserv", "/usr/bin/occtl", "/usr/bin/openssl", "/usr/sbin/ip"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (tools/packages/vpn.apt)";
  }
  if (sh("ip netns add " + nsSrv + " 2>/dev/null") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
  made = true;
  ASSERT_EQ(sh("ip netns add " + nsCli), 0);
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";

  // Two hosts on one private link.
  const std::string vs = "qvs" + tag + "a", vc = "qvc" + tag + "b";
  ASSERT_EQ(sh("ip link add " + vs + " netns " + nsSrv + " type veth peer name " + vc + " netns " + nsCli), 0);
  ASSERT_EQ(sh("ip -n " + nsSrv + " addr add " + kServerIP + "/24 dev " + vs + " && ip -n " + nsSrv + " link set " + vs +
               " up && ip -n " + nsSrv + " link set lo up"),
            0);
  ASSERT_EQ(sh("ip -n " + nsCli + " addr add " + kClientIP + "/24 dev " + vc + " && ip -n " + nsCli + " link set " + vc +
               " up && ip -n " + nsCli + " link set lo up"),
            0);

  // The server's certificate (made here) and its pin; the user's password is
  // the password followed by the one-time code.
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
               std::string(kServerIP) + " -keyout " + (dir / "server.key") + " -out " + (dir / "server.pem") + " 2>/dev/null"),
            0);
  std::string pin = shOut("openssl x509 -in " + (dir / "server.pem") +
                          " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64");
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  ASSERT_EQ(pin.size(), 44u) << pin;
  std::string hash = shOut("openssl passwd -6 '" + std::string(kPassword) + kCode + "'");
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  WriteFile(dir / "ocpasswd", std::string(kUser) + ":*:" + hash + "\n");
  WriteFile(dir / "ocserv.conf",
            "auth = \"plain[passwd=" + (dir / "ocpasswd") + "]\"\n"
            "tcp-port = " + kPort + "\n"
            "listen-host = " + kServerIP + "\n"
            "socket-file = " + (dir / "ocserv.sock") + "\n"
            "server-cert = " + (dir / "server.pem") + "\n"
            "server-key = " + (dir / "server.key") + "\n"
            "isolate-workers = false\n"
            "max-clients = 4\nmax-same-clients = 4\n"
            "keepalive = 300\ndpd = 60\nmobile-dpd = 300\n"
            "try-mtu-discovery = false\ncompression = false\n"
            "auth-timeout = 60\nidle-timeout = 600\ncookie-timeout = 60\n"
            "deny-roaming = false\nrekey-time = 172800\nrekey-method = ssl\n"
            "use-occtl = true\n"
            "occtl-socket-file = " + (dir / "occtl.sock") + "\n"
            "device = qvpns\n"
            "predictable-ips = true\n"
            "ipv4-network = 10.213.0.0\nipv4-netmask = 255.255.255.0\n"
            "route = 10.213.0.0/255.255.255.0\n"
            "ping-leases = false\n"
            "run-as-user = nobody\nrun-as-group = nogroup\n");

  testutil::Process ocserv({"/usr/sbin/ip", "netns", "exec", nsSrv, "/usr/sbin/ocserv", "-f", "-d", "1", "-c", dir / "ocserv.conf"});
  // The server is ready once its port accepts connections.
  bool listening = waitFor(
      [&] { return shOut("ip netns exec " + nsSrv + " ss -ltn 2>/dev/null").find(std::string(kServerIP) + ":" + kPort) != std::string::npos; },
      20s);
  ASSERT_TRUE(listening) << ocserv.Output();
  // The inner run, in the client namespace, with a private resolv.conf so the
  // host's can never be touched.
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  WriteFile(dir / "resolv.conf", "");
  const std::string inner = "mount --bind " + (dir / "resolv.conf") + " /etc/resolv.conf && exec " + std::string(self) +
                            " --gtest_filter=RealPeerInner.Scenario";
  auto r = testutil::Run({"/usr/sbin/ip", "netns", "exec", nsCli, "/bin/sh", "-c", inner},
                         {"QUELT_VPN_INNER=1", "QUELT_VPN_NS_SRV=" + nsSrv, "QUELT_VPN_PIN=pin-sha256:" + pin, "QUELT_VPN_OCCTL=" + (dir / "occtl.sock"),
                          "QUELT_REGISTRY_MACHINE=" + (dir / "registry")},
                         240s);
  std::cerr << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err << "\n--- ocserv:\n" << ocserv.Output();
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quelt::vpn
