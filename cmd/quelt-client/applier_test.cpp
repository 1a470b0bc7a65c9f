/*
 * Tests the hand-over of an update at two levels. The ApplierTest cases call the functions of
 * applier.h in this process, with FakeService giving scripted answers and lambdas able to stand in
 * for the hand-off and the launch. When QUELT_CLIENT_BIN is defined, UpdateEndToEnd runs the real
 * program as service and as desktop client, with a simulator serving the packages and a shell
 * script doing the install. That test follows the processes through /proc and reads the outcome
 * through the control client.
 */
#include "cmd/quelt-client/applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/control/control.h"
#include "internal/testutil/testutil.h"
#include "internal/update/update.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::shell {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// A service whose answers the test sets.
struct FakeService : UpdateService {
  std::mutex mu;
  Error stateErr;
  std::vector<std::string> staged = {"1.3.0"};  // answers of successive state reads; the last repeats
  std::vector<std::string> errors = {""};       // the state's error, likewise
  size_t reads = 0;
  vpn::Snapshot snap;
  Error snapErr;
  Error preflightErr;
  Error applyErr;
  int applies = 0;
  int preflights = 0;

  Result<update::State> UpdateState() override {
    std::lock_guard lock(mu);
    // A failing read returns before the counter moves, so reads counts successful answers only.
    if (stateErr) return stateErr;
    update::State s;
    s.running = "1.2.46";
    // The index stops at the last entry: with {"1.3.0", ""} read 0 gives "1.3.0" and every later
    // read gives the empty string. Both lists need at least one entry, since size() - 1 would wrap
    // around on an empty one.
    s.staged = staged[std::min(reads, staged.size() - 1)];
    s.error = errors[std::min(reads, errors.size() - 1)];
    reads++;
    return s;
  }
  Result<vpn::Snapshot> Snapshot() override {
    if (snapErr) return snapErr;
    return snap;
  }
  Error PreflightUpdate() override {
    preflights++;
    return preflightErr;
  }
  Error ApplyUpdate() override {
    applies++;
    return applyErr;
  }
};

class ApplierTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it; being destroyed last, it
  // also outlives the environment settings that point into it.
  TempDir tmp;
  ScopedEnv state{"XDG_STATE_HOME", tmp / "state"};
  ScopedEnv marker{kUpdateAppliedEnv, std::nullopt};
  // Written out by hand instead of calling ApplierDir, so the tests also check where that function
  // puts the folder.
  std::string applierDir = tmp / "state/Quelt/Client/update";
};

TEST_F(ApplierTest, StartUpHandsOffOnlyWhenStagedAndNoTunnel) {
  // wantHandOff and wantResult differ in one case: a hand-off that is tried but fails must return
  // false, so that the client starts normally.
  struct Case {
    std::string name;
    bool serve = false;
    std::optional<std::string> markerValue;
    std::function<void(FakeService&)> setup;
    Error handOffErr;
    bool wantHandOff;
    bool wantResult;
  };
  const std::vector<Case> cases = {
      {"staged, no tunnel", false, std::nullopt, [](FakeService&) {}, {}, true, true},
      {"serve", true, std::nullopt, [](FakeService&) {}, {}, false, false},
      {"started by the applier", false, "1", [](FakeService&) {}, {}, false, false},
      {"empty marker does not count", false, "", [](FakeService&) {}, {}, true, true},
      {"service unreachable", false, std::nullopt,
       [](FakeService& f) { f.stateErr = Error::New("VPN service unreachable: no"); }, {}, false, false},
      {"nothing staged", false, std::nullopt, [](FakeService& f) { f.staged = {""}; }, {}, false, false},
      {"connected", false, std::nullopt, [](FakeService& f) { f.snap.state = vpn::kConnected; }, {}, false, false},
      {"connecting", false, std::nullopt, [](FakeService& f) { f.snap.state = vpn::kConnecting; }, {}, false, false},
      {"in use by another user", false, std::nullopt, [](FakeService& f) { f.snap.inUse = true; }, {}, false, false},
      {"status unreadable does not block", false, std::nullopt,
       [](FakeService& f) { f.snapErr = Error::New("no status"); }, {}, true, true},
      {"hand-off fails: start normally", false, std::nullopt, [](FakeService&) {},
       Error::New("could not start the applier: boom"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's marker for one case. An empty value is kept apart from no value,
    // since applyStagedUpdate counts only a non-empty marker.
    ScopedEnv m(kUpdateAppliedEnv, c.markerValue);
    FakeService svc;
    c.setup(svc);
    int handOffs = 0;
    bool autostartSeen = false;
    // Autostart is passed as true throughout, so a hand-off that lost the flag would show up as
    // the initial false.
    bool got = applyStagedUpdate(svc, c.serve, true, [&](bool autostart) {
      handOffs++;
      autostartSeen = autostart;
      return c.handOffErr;
    });
    EXPECT_EQ(got, c.wantResult);
    EXPECT_EQ(handOffs, c.wantHandOff ? 1 : 0);
    if (c.wantHandOff) {
      EXPECT_TRUE(autostartSeen) << "the autostart flag is passed on";
    }
  }
}

TEST_F(ApplierTest, StartUpSweepsOldAppliersEvenWithServe) {
  std::filesystem::create_directories(applierDir + "/folder");
  WriteFile(applierDir + "/apply-0123", "old");
  WriteFile(applierDir + "/stray", "x");
  FakeService svc;
  // With serve set, the call returns false right after the sweep, so the files can only have gone
  // through the sweep itself.
  EXPECT_FALSE(applyStagedUpdate(svc, true, false, [](bool) { return Error(); }));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(applierDir)) left.push_back(e.path().filename());
  // The sweep removes files whatever their name, so "stray" goes as well as "apply-0123", while
  // the folder stays.
  EXPECT_EQ(left, std::vector<std::string>{"folder"});
}

TEST_F(ApplierTest, OnRequest) {
  struct Case {
    std::string name;
    std::function<void(FakeService&)> setup;
    Error handOffErr;
    std::string wantErr;
    bool wantQuit;
  };
  const std::vector<Case> cases = {
      {"staged", [](FakeService&) {}, {}, "", true},
      {"state error", [](FakeService& f) { f.stateErr = Error::New("VPN service unreachable: down"); }, {},
       "VPN service unreachable: down", false},
      {"nothing staged", [](FakeService& f) { f.staged = {""}; }, {}, "no update is staged", false},
      {"preflight refusal",
       [](FakeService& f) { f.preflightErr = Error::New("the tunnel is up; the update will be installed at a later start"); },
       {}, "the tunnel is up; the update will be installed at a later start", false},
      {"hand-off fails", [](FakeService&) {}, Error::New("could not prepare the applier: disk full"),
       "could not prepare the applier: disk full", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    c.setup(svc);
    bool quit = false;
    // Stays empty when the hand-off is not reached, which keeps "not called" apart from "called
    // with false".
    std::optional<bool> autostart;
    Error err = applyStagedUpdateNow(svc, [&] { quit = true; }, [&](bool a) {
      autostart = a;
      return c.handOffErr;
    });
    // The message of an empty Error is compared with "", so the successful case needs no separate
    // check. The others show that errors reach the caller without an added prefix.
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(quit, c.wantQuit);
    if (autostart) {
      EXPECT_FALSE(*autostart) << "a requested update brings the window back";
    }
  }
}

TEST_F(ApplierTest, CopyAndCommandLine) {
  std::string program = tmp / "quelt-client";
  // Larger than the 65536-byte buffer of copyApplier, so the copy loop has to go round several
  // times and advance its read position.
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7);
  WriteFile(program, bytes);
  auto [copy, err] = copyApplier(program);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(std::filesystem::path(copy).parent_path(), applierDir);
  EXPECT_THAT(std::filesystem::path(copy).filename().string(), ::testing::StartsWith("apply-"));
  EXPECT_EQ(ReadFile(copy), bytes);
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // The copy is started as a program, so it needs the owner's execute bit, which comes from the
  // mode given when the file is created.
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // The missing program fails on opening, before a target file is created, so the folder still
  // holds just the first copy.
  auto [none, merr] = copyApplier(tmp / "missing");
  EXPECT_THAT(merr.message(), ::testing::StartsWith("could not prepare the applier: open "));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(applierDir), {}), 1) << "no partial copy";

  EXPECT_EQ(applierArgs(copy, 42, program, true),
            (std::vector<std::string>{copy, "apply-update", "42", program, "--autostart"}));
  EXPECT_EQ(applierArgs(copy, 42, program, false), (std::vector<std::string>{copy, "apply-update", "42", program}));
}

TEST_F(ApplierTest, ArgumentErrors) {
  const std::string usage = "usage: quelt-client apply-update <parent-pid> <client-exe> [--autostart]";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The first three cases have too few or too many arguments. In "12x" and "1 2" the parser stops
  // before the end of the text, and the empty string has no digits at all.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"123"}, usage},
      {{"1", "/x", "--autostart", "extra"}, usage},
      {{"abc", "/x"}, "invalid parent pid \"abc\""},
      {{"12x", "/x"}, "invalid parent pid \"12x\""},
      {{"", "/x"}, "invalid parent pid \"\""},
      {{"1 2", "/x", "--autostart"}, "invalid parent pid \"1 2\""},
  };
  for (const auto& c : cases) {
    bool launched = false;
    ApplierEnv env;
    env.launch = [&](const std::string&, bool) {
      launched = true;
      return Error();
    };
    EXPECT_EQ(runApplier(c.args, env).message(), c.want) << ::testing::PrintToString(c.args);
    // A bad command line returns before the launch, unlike a failed install, after which the
    // client is started again.
    EXPECT_FALSE(launched);
  }
}

// Keeps the arguments of the latest launch and the number of launches, so a test can tell a single
// relaunch from none or several.
struct Launch {
  std::string program;
  bool autostart = false;
  int count = 0;
};

// The returned environment refers to svc and l without owning them, so both must outlive its use.
ApplierEnv fastEnv(FakeService* svc, Launch& l) {
  ApplierEnv env;
  env.newClient = [svc]() -> std::shared_ptr<UpdateService> {
    // runApplier takes a shared_ptr, but the test keeps the FakeService on its stack. This
    // forwarder can be owned and freed while the counters stay readable in the test's object.
    struct Borrowed : UpdateService {
      FakeService* f;
      explicit Borrowed(FakeService* x) : f(x) {}
      Result<update::State> UpdateState() override { return f->UpdateState(); }
      Result<vpn::Snapshot> Snapshot() override { return f->Snapshot(); }
      Error PreflightUpdate() override { return f->PreflightUpdate(); }
      Error ApplyUpdate() override { return f->ApplyUpdate(); }
    };
    return std::make_shared<Borrowed>(svc);
  };
  env.launch = [&l](const std::string& p, bool a) {
    l.program = p;
    l.autostart = a;
    l.count++;
    return Error();
  };
  // The parent wait leaves ample room for a child that lives 300 ms, and a 5 ms poll keeps the
  // scripted answers from taking the default two seconds each.
  env.parentWait = 5s;
  env.installWait = 2s;
  env.poll = 5ms;
  return env;
}

TEST_F(ApplierTest, WaitsForTheParentThenInstallsAndRelaunches) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(300000);
    // _exit ends the child without running the exit handlers and stream flushing it inherited from
    // the test program.
    _exit(0);
  }
  FakeService svc;
  // Read 0 is the state before the install, reads 1 and 2 still show "1.3.0", and read 3 shows the
  // empty string. That makes the four reads expected below.
  svc.staged = {"1.3.0", "1.3.0", "1.3.0", ""};  // the install finishes on the third poll
  Launch l;
  ApplierEnv env = fastEnv(&svc, l);
  bool parentGoneAtLaunch = false;
  auto inner = env.launch;
  env.launch = [&](const std::string& p, bool a) {
    siginfo_t info{};
    // WNOHANG reports at once whether the child has ended, leaving si_pid at 0 if it has not.
    // WNOWAIT leaves it unreaped, so the waitpid at the end of the test can still collect it.
    parentGoneAtLaunch = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
    return inner(p, a);
  };
  EXPECT_FALSE(runApplier({std::to_string(child), "/opt/quelt/quelt-client", "--autostart"}, env));
  EXPECT_TRUE(parentGoneAtLaunch);
  EXPECT_EQ(svc.applies, 1);
  EXPECT_EQ(svc.reads, 4u);
  EXPECT_EQ(l.count, 1);
  EXPECT_EQ(l.program, "/opt/quelt/quelt-client");
  EXPECT_TRUE(l.autostart);
  // Until this point the child is a zombie, so the test also shows that the applier counts an
  // ended but unreaped parent as gone.
  waitpid(child, nullptr, 0);
}

// The expected count shows how far each case gets: 0 when nothing staged can be read, 1 when
// ApplyUpdate was called, whether it was refused or the install went on without end.
TEST_F(ApplierTest, ClientComesBackWhateverTheServiceDoes) {
  struct Case {
    std::string name;
    std::function<void(FakeService&)> setup;
    int wantApplies;
  };
  const std::vector<Case> cases = {
      {"nothing staged", [](FakeService& f) { f.staged = {""}; }, 0},
      {"service unreachable", [](FakeService& f) { f.stateErr = Error::New("VPN service unreachable: x"); }, 0},
      {"apply refused", [](FakeService& f) { f.applyErr = Error::New("no update is staged"); }, 1},
      {"install never ends", [](FakeService&) {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    c.setup(svc);
    Launch l;
    ApplierEnv env = fastEnv(&svc, l);
    // The endless install keeps answering "1.3.0", so only this limit ends its wait; a short one
    // keeps the test quick.
    env.installWait = 50ms;
    // A parent id that no process has: taken as gone.
    EXPECT_FALSE(runApplier({"2147483646", "/opt/quelt/quelt-client"}, env));
    EXPECT_EQ(svc.applies, c.wantApplies);
    EXPECT_EQ(l.count, 1);
    EXPECT_FALSE(l.autostart);
  }
}

TEST_F(ApplierTest, FailedInstallBringsTheClientBackAtOnce) {
  FakeService svc;
  // An old check error is there from the start; the install's failure is new.
  svc.errors = {"manifest: 404 Not Found", "manifest: 404 Not Found",
                "update 1.3.0 could not be installed: the installer exited with status 100"};
  Launch l;
  ApplierEnv env = fastEnv(&svc, l);
  // Much longer than the 10 seconds checked below, so an applier that sat out its limit would fail
  // the test.
  env.installWait = 30s;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(runApplier({"2147483646", "/usr/bin/quelt-client"}, env));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the applier does not wait out the limit";
  EXPECT_EQ(svc.applies, 1);
  // Read 0 records the old error, read 1 repeats it and is ignored, and read 2 brings a different
  // one, which ends the wait although "1.3.0" is still staged.
  EXPECT_EQ(svc.reads, 3u) << "the unchanged old error does not end the wait";
  EXPECT_EQ(l.count, 1);
}

TEST_F(ApplierTest, ParentThatDoesNotExitIsWaitedForAtMostTheLimit) {
  testutil::Process sleeper({"sleep", "30"});
  // The sleeper runs for 30 seconds, so the 200 ms limit has to end this wait and the answer is
  // false.
  EXPECT_FALSE(waitForExit(sleeper.pid(), 200ms));
  EXPECT_TRUE(waitForExit(2147483646, 5s));
}

TEST_F(ApplierTest, RelaunchCarriesTheMarkerAndFlag) {
  std::string out = tmp / "relaunched";
  std::string script = tmp / "client.sh";
  // The script writes to a temporary name and then renames it, so once the file exists its line is
  // complete and the loop below cannot read half of it.
  WriteFile(script, "#!/bin/sh\necho \"$* marker=$" + std::string(kUpdateAppliedEnv) + " dir=$(pwd)\" > '" + out + ".tmp' && mv '" +
                        out + ".tmp' '" + out + "'\n");
  chmod(script.c_str(), 0755);
  ASSERT_FALSE(launchClient(script, true));
  // Waits at most about 5 seconds (200 times 25 ms), since the script runs detached and gives this
  // test nothing to wait on.
  for (int i = 0; i < 200 && !std::filesystem::exists(out); i++) std::this_thread::sleep_for(25ms);
  std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  EXPECT_EQ(ReadFile(out), "--autostart marker=1 dir=" + tmpdir + "\n");
}

}  // namespace
}  // namespace quelt::shell

#ifdef QUELT_CLIENT_BIN
namespace quelt::shell {
namespace {

// Processes running program with no arguments (desktop clients).
std::vector<pid_t> desktopClients(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Entries of /proc that are not plain numbers do not stand for processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd;
    // A process may end between the listing and this read; it is then skipped.
    try {
      cmd = ReadFile(e.path() / "cmdline");
    } catch (...) {
      continue;
    }
    // Each argument in cmdline ends with a zero byte, so the program path and one zero byte match
    // only a start without arguments. The service, the applier and an "--autostart" client carry
    // more and are left out.
    if (cmd == program + std::string(1, '\0')) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Repeats f until it is true or the limit has passed. The last call after the deadline catches a
// change during the final pause, and with a limit of 0 the condition is still checked once.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// The whole loop with the real program and the development download server:
// the service downloads and verifies a newer package, a desktop client hands
// off, the applier asks the service to install, and the client comes back.
// The installer stands in for apt-get: it replaces the program file the way
// dpkg does (a new file renamed over the old one, under the running client),
// or fails as apt-get does when dependencies are missing.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"install", "run", "xdg", "state", "config", "home", "bin", "registry", "updates", "pkg/DEBIAN"}) {
      std::filesystem::create_directories(t / d);
    }
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    chmod((t / "xdg").c_str(), 0700);
    // The test works on its own copy, because the install replaces this file and the built program
    // must stay as it is.
    std::filesystem::copy_file(QUELT_CLIENT_BIN, program);
    chmod(program.c_str(), 0755);
    // A client without a display opens its page in the browser once it is
    // up: the note says it is ready to be asked to quit.
    WriteFile(t / "bin/xdg-open", "#!/bin/sh\necho opened >> '" + t / "opened" + "'\n");
    chmod((t / "bin/xdg-open").c_str(), 0755);
    // Records the package path first, so failed runs are logged too. A non-zero code in the
    // exitCode file then ends the script before anything changes. Otherwise the package is
    // unpacked beside the program, on the same file system, so that mv is a plain rename and the
    // running client keeps its old file.
    WriteFile(installer, "#!/bin/sh\nset -e\necho \"$1\" >> '" + ran + "'\ncode=$(cat '" + exitCode +
                             "' 2>/dev/null || echo 0)\nif [ \"$code\" != 0 ]; then\n"
                             "  echo 'dpkg: dependency problems prevent configuration of quelt-client' >&2\n  exit \"$code\"\nfi\n"
                             "stage=$(mktemp -d '" + t / "install/.stage-XXXXXX" + "')\n"
                             "dpkg-deb --fsys-tarfile \"$1\" | tar -x -C \"$stage\"\n"
                             "mv \"$stage/quelt-client\" '" + program + "'\nrm -rf \"$stage\"\n");
    chmod(installer.c_str(), 0755);

    corvelsim::Options o;
    o.useCA = true;
    o.pbx = false;
    o.updatesDir = t / "updates";
    auto [s, err] = corvelsim::Sim::Start(o);
    ASSERT_FALSE(err) << err.message();
    sim = std::move(s);
    WriteFile(t / "ca.pem", sim->CACertPEM());
    // Keeps the service and the clients inside the temporary folder. PATH finds the fake xdg-open
    // first, SSL_CERT_FILE names the simulator's certificate written above, and the owner id is
    // the test's own, since the service runs as the same user.
    env = {"QUELT_CONTROL_SOCKET=" + t / "run/control.sock", "QUELT_CONTROL_OWNER_UID=" + std::to_string(geteuid()),
           "QUELT_REGISTRY_MACHINE=" + t / "registry",       "QUELT_REGISTRY_USER=" + t / "registry-user",
           "XDG_RUNTIME_DIR=" + t / "xdg",                   "XDG_STATE_HOME=" + t / "state",
           "XDG_CONFIG_HOME=" + t / "config",                "HOME=" + t / "home",
           "PATH=" + t / "bin" + ":/usr/bin:/bin",           "SSL_CERT_FILE=" + t / "ca.pem",
           "QUELT_UPDATE_MANIFEST_URL=" + sim->BaseURL() + "/updates/manifest.json",
           "QUELT_UPDATE_INSTALLER=" + installer,
           "DISPLAY",                                        "WAYLAND_DISPLAY",
           kUpdateAppliedEnv,                                "INVOCATION_ID"};
  }

  void TearDown() override {
    // The relaunched client is detached from the test, so it has to be found and ended here when a
    // test stops before quitClient.
    for (pid_t p : desktopClients(program)) kill(p, SIGKILL);
  }

  // A package of version holding this program without its debug data.
  void publish(const std::string& version) {
    // The assertions in this helper leave only the helper itself, so its caller has to check for a
    // fatal failure.
    WriteFile(t / "pkg/DEBIAN/control", "Package: quelt-client\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Test <test@example.org>\nDescription: test\n");
    auto strip = testutil::Run({"strip", "--strip-debug", "-o", t / "pkg/quelt-client", QUELT_CLIENT_BIN}, {}, 60s);
    ASSERT_EQ(strip.exitCode, 0) << strip.err;
    // Light gzip compression keeps the build of the package short. The program lies at the
    // package's top level, where the installer script looks for it after unpacking.
    auto deb = testutil::Run({"dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", t / "pkg",
                              t / ("updates/quelt-client_" + version + "_all.deb")},
                             {}, 120s);
    ASSERT_EQ(deb.exitCode, 0) << deb.err;
  }

  // The service's view, read as the desktop client reads it.
  update::State state() {
    // control::Client runs in the test process here, so the variables given to the child processes
    // must also be set in this one, for the length of the call.
    ScopedEnv sock("QUELT_CONTROL_SOCKET", t / "run/control.sock");
    ScopedEnv owner("QUELT_CONTROL_OWNER_UID", std::to_string(geteuid()));
    auto [s, err] = control::Client::New()->UpdateState();
    EXPECT_FALSE(err) << err.message();
    return s;
  }
  void checkNow() {
    ScopedEnv sock("QUELT_CONTROL_SOCKET", t / "run/control.sock");
    ScopedEnv owner("QUELT_CONTROL_OWNER_UID", std::to_string(geteuid()));
    ASSERT_FALSE(control::Client::New()->CheckUpdate());
    // The check may still be running when CheckUpdate returns; the state's error and staged
    // version are read only once busy is cleared.
    ASSERT_TRUE(eventually([&] { return !state().busy; }, 60s));
  }

  ino_t inode(const std::string& path) {
    struct stat st{};
    // A file renamed over the program has a different inode, so comparing two results shows
    // whether it was replaced. A path that cannot be read gives 0.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Starts a desktop client, which hands off; returns the client that the
  // applier starts again.
  size_t opened() {
    // Counts the lines that the fake xdg-open appends, one for each call; before the first call
    // there is no file, which counts as 0.
    if (!std::filesystem::exists(t / "opened")) return 0;
    std::string text = ReadFile(t / "opened");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  pid_t handOffAndComeBack(testutil::Process& service) {
    // Taken before the start because the note keeps the lines of earlier clients; only a higher
    // count shows that a new one is up.
    const size_t before = opened();
    auto first = testutil::Run({program}, env, 20s);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    std::vector<pid_t> clients;
    // The applier has arguments and is not counted, so a single match is the relaunched client.
    // The hand-off leaves some seconds for the applier's polling, which by default looks every two
    // seconds.
    EXPECT_TRUE(eventually([&] { return (clients = desktopClients(program)).size() == 1; }, 40s))
        << "the client was not started again\n"
        << service.Output();
    // Returns 0 instead of a process id, which the callers check before they go on.
    if (clients.size() != 1) return 0;
    EXPECT_TRUE(eventually([&] { return opened() > before; }, 30s)) << "the client did not come up";
    // This file shows the environment the process was started with, so the marker must have come
    // from the applier's launch.
    std::string environ = ReadFile("/proc/" + std::to_string(clients[0]) + "/environ");
    EXPECT_THAT(environ, ::testing::HasSubstr(std::string(kUpdateAppliedEnv) + "=1"));
    return clients[0];
  }

  void quitClient() {
    // A second process with the same environment reaches the running client and asks it to quit.
    auto quit = testutil::Run({program, "quit"}, env, 20s);
    EXPECT_EQ(quit.exitCode, 0) << quit.err;
  }

  // Stands before the paths below, which are built from it as the fixture is constructed.
  TempDir t;
  const std::string program = t / "install/quelt-client";
  const std::string staging = t / "install/update";
  const std::string installer = t / "bin/install-package";
  const std::string ran = t / "installer-ran";
  const std::string exitCode = t / "installer-exit";
  std::unique_ptr<corvelsim::Sim> sim;
  std::vector<std::string> env;
};

// One service runs through the whole test, and each stage builds on the last: a broken download, a
// good one, a failed install that keeps the update staged, then a successful install of that same
// package.
TEST_F(UpdateEndToEnd, DownloadHandOffInstallAndRelaunch) {
  ASSERT_NO_FATAL_FAILURE(publish("1.9.0"));
  const std::string deb = "quelt-client_1.9.0_all.deb";
  auto service = std::make_unique<testutil::Process>(std::vector<std::string>{program, "service"}, env);
  ASSERT_TRUE(service->WaitForLine("serving", 15s)) << service->Output();

  // A download cut short is reported and leaves nothing staged.
  sim->SetFault("/updates/" + deb, {0, 0, true, 1});
  checkNow();
  EXPECT_THAT(state().error, ::testing::StartsWith("downloading " + deb + ": ")) << service->Output();
  EXPECT_EQ(state().staged, "");
  // Both outcomes are fine: the service may not have made the folder yet, or it has emptied it
  // again.
  EXPECT_TRUE(!std::filesystem::exists(staging) || std::filesystem::is_empty(staging));

  // The whole package: verified and staged under its Debian name.
  checkNow();
  ASSERT_EQ(state().staged, "1.9.0") << state().error << service->Output();
  EXPECT_EQ(state().error, "");
  const ino_t original = inode(program);

  // The install fails (dependencies missing): the service reports it, the
  // applier brings the old program back at once, and the update stays
  // staged for a later start.
  WriteFile(exitCode, "100");
  // The applier runs with its default install limit of 90 seconds, so finishing within 60 shows
  // that it reacted to the reported error.
  auto started = std::chrono::steady_clock::now();
  pid_t client = handOffAndComeBack(*service);
  ASSERT_NE(client, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the applier waited out its limit";
  // The script left before its mv, so the client that came back runs the unchanged file.
  EXPECT_EQ(inode(program), original);
  auto failed = state();
  // The last part is what the installer script wrote to its error output, so the reason reaches
  // the user along with the exit status.
  EXPECT_EQ(failed.error,
            "update 1.9.0 could not be installed (attempt 1 of 3): the installer exited with status 100: dpkg: dependency "
            "problems prevent configuration of quelt-client");
  EXPECT_EQ(failed.staged, "1.9.0");
  std::string installed = ReadFile(ran);
  EXPECT_THAT(installed, ::testing::EndsWith("/" + update::InstallerName("1.9.0") + "\n")) << installed;
  EXPECT_THAT(installed, ::testing::StartsWith(staging + "/install-")) << "a private copy, not the staged file";
  quitClient();

  // The install succeeds: the program file is replaced underneath, the
  // update is done, and the client comes back as the new file.
  std::filesystem::remove(exitCode);
  // No new check is needed: the package is still staged from the failed attempt, and the next
  // client start hands off again.
  client = handOffAndComeBack(*service);
  ASSERT_NE(client, 0);
  EXPECT_NE(inode(program), original) << "the program was not replaced";
  // For a program whose file has been replaced, Linux appends " (deleted)" to this link, so an
  // exact match means the client was started from the new file.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(client) + "/exe").string(), program)
      << "the client runs the new file";
  EXPECT_EQ(state().staged, "");
  EXPECT_EQ(state().error, "") << "the last failure is over";
  EXPECT_TRUE(std::filesystem::is_empty(staging)) << "the package and its copy are gone";
  EXPECT_THAT(service->Output(), ::testing::HasSubstr("update: 1.9.0 installed"));

  // It does not hand off again: no new applier, still running.
  std::this_thread::sleep_for(3s);
  // The relaunched client swept the folder at its start, which happens before the marker makes it
  // skip the hand-off.
  EXPECT_TRUE(std::filesystem::is_empty(t / "state/Quelt/Client/update")) << "the old applier copy is swept";
  // The same process id as before shows that the client neither exited for another update nor was
  // joined by a second one.
  EXPECT_EQ(desktopClients(program), std::vector<pid_t>{client});
  quitClient();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(15s), 0) << service->Output();
}

}  // namespace
}  // namespace quelt::shell
#endif
