/*
 * Checks the unit text, the install and removal sequences, the refusal of unsuitable programs and
 * one full run of the service. Shell scripts in a temporary folder replace systemctl and
 * openconnect and leave files behind, from which the tests learn which commands ran, in what
 * order, and how the tunnel ended. The systemctl script takes its behaviour from files beside it,
 * so a test arranges a running unit or a failing verb by writing one. The full run talks to the
 * service through a real control client.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "internal/base/paths.h"
#include "internal/control/control.h"
#include "internal/service/service.h"
#include "internal/testutil/testutil.h"

namespace quelt::service {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// The path holds a space and a percent sign, which would break a plain ExecStart=: the space would
// split the word and % would start a specifier.
TEST(Unit, Text) {
  std::string t = UnitText("/opt/Quelt Client/100%/quelt-client", 252);
  EXPECT_NE(t.find("Description=QUELT Client service\n"), std::string::npos);
  EXPECT_NE(t.find("ExecStart=\"/opt/Quelt Client/100%%/quelt-client\" service\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Restart=on-failure\nRestartSec=10s\n"), std::string::npos);
  EXPECT_NE(t.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_NE(t.find("KillMode=mixed\n"), std::string::npos);
  // systemd 252 does not know growing delays; newer ones get them.
  EXPECT_EQ(t.find("RestartSteps"), std::string::npos);
  EXPECT_NE(UnitText("/usr/bin/quelt-client", 254).find("RestartSteps=2\nRestartMaxDelaySec=60s\n"), std::string::npos);
}

// A systemctl that logs its calls; "fail-VERB" files make that verb fail and
// "active" makes the unit look running for a few checks.
const char kFakeSystemctl[] = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  --version) echo "systemd 252 (252.30-1~deb12u2)"; echo "+PAM"; exit 0 ;;
  is-active)
    n=$(cat "$d/active" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then echo $((n-1)) > "$d/active"; echo active; else echo inactive; exit 3; fi ;;
esac
if [ -e "$d/fail-$1" ]; then echo "Failed to $1 unit: Access denied" >&2; exit 1; fi
exit 0
)SH";

// Points systemctl, the unit folder and the boot marker into the temporary folder and cuts both
// pauses to 10 ms. The calls file lies next to the script because the script finds its folder from
// $0.
class InstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  Systemd sd;
  void SetUp() override {
    WriteFile(dir / "systemctl", kFakeSystemctl);
    chmod((dir / "systemctl").c_str(), 0755);
    mkdir((dir / "booted").c_str(), 0755);
    sd.systemctl = dir / "systemctl";
    sd.unitDir = dir / "units";
    sd.bootedMarker = dir / "booted";
    sd.settle = 10ms;
    sd.stopPoll = 10ms;
    sd.program = "/usr/bin/env";  // any program root alone can change
  }
  // Hands back the log and deletes it, so each check sees only the calls made since the one
  // before. The tests take an empty string as no call at all.
  std::string calls() {
    std::string c = ReadFile(dir / "calls");
    unlink((dir / "calls").c_str());
    return c;
  }
};

TEST_F(InstallTest, FreshInstallThenReinstallThenRemove) {
  ASSERT_FALSE(Install(sd));
  // A fresh install finds no unit file, so nothing is stopped or disabled. The version query comes
  // first because UnitText needs the number.
  EXPECT_EQ(calls(), "--version\ndaemon-reload\nenable quelt-client.service\nstart quelt-client.service\n");
  const std::string exe = sd.program;
  EXPECT_EQ(ReadFile(dir / "units/quelt-client.service"), UnitText(exe, 252));

  // Over a running service: stopped, waited for, removed, then made anew.
  WriteFile(dir / "active", "2");
  WriteFile(dir / "units/quelt-client.service", "old");
  ASSERT_FALSE(Install(sd));
  // A counter of 2 answers active twice and inactive on the third check, hence three is-active
  // lines.
  EXPECT_EQ(calls(),
            "stop --no-block quelt-client.service\nis-active quelt-client.service\nis-active quelt-client.service\n"
            "is-active quelt-client.service\ndisable quelt-client.service\ndaemon-reload\n--version\ndaemon-reload\n"
            "enable quelt-client.service\nstart quelt-client.service\n");
  EXPECT_EQ(ReadFile(dir / "units/quelt-client.service"), UnitText(exe, 252));

  ASSERT_FALSE(Uninstall(sd));
  EXPECT_EQ(calls(), "stop --no-block quelt-client.service\nis-active quelt-client.service\ndisable quelt-client.service\ndaemon-reload\n");
  struct stat st{};
  EXPECT_NE(stat((dir / "units/quelt-client.service").c_str(), &st), 0);
  // Absent counts as success and touches nothing.
  ASSERT_FALSE(Uninstall(sd));
  EXPECT_EQ(calls(), "");
}

TEST_F(InstallTest, StopThatNeverCompletesStillRemoves) {
  ASSERT_FALSE(Install(sd));
  calls();
  // Far more than the 40 checks the wait allows, so the unit never looks stopped. At 10 ms a check
  // the sleeps add up to 400 ms.
  WriteFile(dir / "active", "1000");
  ASSERT_FALSE(Uninstall(sd));
  std::string c = calls();
  size_t checks = 0;
  for (size_t at = c.find("is-active"); at != std::string::npos; at = c.find("is-active", at + 1)) checks++;
  EXPECT_EQ(checks, 40u);
  struct stat st{};
  EXPECT_NE(stat((dir / "units/quelt-client.service").c_str(), &st), 0);
}

TEST_F(InstallTest, Failures) {
  WriteFile(dir / "fail-enable", "");
  EXPECT_EQ(Install(sd).message(), "systemctl enable quelt-client.service: Failed to enable unit: Access denied");
  // The marker folder goes away while the script stays executable, so the refusal comes from the
  // marker alone.
  rmdir((dir / "booted").c_str());
  const std::string noSystemd =
      "systemd is not running on this computer, and the quelt-client service needs it; run `quelt-client service` in the "
      "foreground instead";
  EXPECT_EQ(Install(sd).message(), noSystemd);
  EXPECT_EQ(Uninstall(sd).message(), noSystemd);
}

// A program another user could replace is never made a root service: not
// one owned by a user, not one in a folder others can write, not one its
// group can write. The deepest offending path is the one named.
TEST_F(InstallTest, RefusesAProgramOthersCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files";
  const std::string home = dir / "home";
  const std::string program = home + "/quelt-client";
  mkdir(home.c_str(), 0755);
  WriteFile(program, "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string offender;
    std::string why;
  };
  const uid_t other = 65534;
  // The offending paths are the program and its own folder, where the walk up begins, so the
  // folders above them play no part in the result.
  std::vector<Case> cases = {
      {"owned by a user", [&] { ASSERT_EQ(chown(program.c_str(), other, 0), 0); }, program,
       "is owned by user " + std::to_string(other) + ", not root"},
      {"folder writable by all", [&] { ASSERT_EQ(chmod(home.c_str(), 0777), 0); }, home, "is writable by every user (mode 0777)"},
      {"writable by its group", [&] { ASSERT_EQ(chmod(program.c_str(), 0775), 0); }, program,
       "is writable by its group (mode 0775)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before: the user-owned program of the first would otherwise be reported in
    // the second instead of its folder.
    ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.c_str(), 0755), 0);
    c.arrange();
    sd.program = program;
    std::string msg = Install(sd).message();
    EXPECT_EQ(msg.rfind("refusing to install the service: " + c.offender + " " + c.why + "; ", 0), 0u) << msg;
    EXPECT_NE(msg.find("sudo install -D -o root -g root -m 0755 " + program + " /opt/quelt-client/quelt-client"),
              std::string::npos)
        << msg;
    // An empty log shows that the refusal came before any systemctl command, even the version
    // query.
    EXPECT_EQ(calls(), "");
    struct stat st{};
    EXPECT_NE(stat((dir / "units/quelt-client.service").c_str(), &st), 0);
  }
  EXPECT_EQ(CheckRootOnly("/usr/bin/env").message(), "");
}

// A stand-in openconnect that notes how it was stopped.
const char kFakeOpenconnect[] = R"(#!/bin/bash
d=$(dirname "$0")
cat > /dev/null
trap 'echo terminated > "$d/stopped"; exit 0' TERM
echo "Connected as 10.9.8.7, using SSL"
while :; do sleep 0.1; done
)";

TEST(Serve, StopDisconnectsTheTunnelBeforeTheChannelCloses) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  ScopedEnv sock{"QUELT_CONTROL_SOCKET", dir / "run/control.sock"};
  ScopedEnv owner{"QUELT_CONTROL_OWNER_UID", std::to_string(geteuid())};
  ScopedEnv noPolicy{"QUELT_REGISTRY_MACHINE", dir / "registry"};
  WriteFile(dir / "openconnect", kFakeOpenconnect);
  chmod((dir / "openconnect").c_str(), 0755);
  RunOptions opts;
  opts.vpn.openconnect = dir / "openconnect";
  opts.vpn.pollPeriod = 50ms;
  opts.vpn.listAdapters = [] { return std::vector<vpn::Adapter>{}; };
  opts.vpn.ping = [](const std::string&) { return 0.0; };
  // Without this the default newChecker would start a real update checker thread.
  opts.checker = [](const Context&, const std::string&) { return std::shared_ptr<update::Updater>(); };
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  // Starts as an error, so the later check passes only on a success that Serve itself returned.
  Error served = Error::New("still serving");
  std::thread t([&] { served = Serve("1.2.46", stop, opts); });

  auto client = control::Client::New();
  bool up = false;
  // Serve starts listening on another thread, so the client asks up to 200 times, 20 ms apart,
  // which is about 4 s of waiting.
  for (int i = 0; i < 200 && !up; i++) {
    up = client->GetHealth().serviceReachable;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up);
  auto [st, serr] = client->UpdateState();  // a service without a checker: an empty state
  ASSERT_FALSE(serr);
  EXPECT_EQ(st.running, "");
  ASSERT_FALSE(client->Connect({"vpn.example.org", "mario", "pw", "", ""}));
  for (int i = 0; i < 200 && client->Snapshot().value.state != "connected"; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(client->Snapshot().value.state, "connected");

  cancel();
  t.join();
  EXPECT_FALSE(served) << served.message();
  // The script writes this from its TERM trap, so it proves that openconnect was asked to end and
  // not killed outright. Serve has returned by now, so no wait is needed.
  EXPECT_EQ(ReadFile(dir / "stopped"), "terminated\n");
  struct stat sst{};
  // After the stop the socket file must be gone, and a later request must report the service as
  // unreachable.
  EXPECT_NE(lstat((dir / "run/control.sock").c_str(), &sst), 0);
  EXPECT_EQ(client->Snapshot().err.message().rfind("VPN service unreachable: ", 0), 0u);
}

}  // namespace
}  // namespace quelt::service
