// Write-back end to end against the development appliance over TLS: the
// client runs in a child process (this binary again) so that it can be
// killed with SIGKILL in the middle of a write-back and started again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/url.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/provider.h"
#include "internal/drive/writeback_testing.h"
#include "internal/phone/testclient.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

// LeakSanitizer looks this hook up by name and ignores leaks whose call stack passes through a
// module matching libfuse3.so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace quelt::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names of the variables that carry the appliance's URL and the mount root from spawn() into the
// child process. Both must be set, or the child's test skips itself.
constexpr const char* kChildURL = "QUELT_WRITEBACK_CHILD_URL";
constexpr const char* kChildRoot = "QUELT_WRITEBACK_CHILD_ROOT";

using writebacktest::pattern;
using writebacktest::q;
using writebacktest::sh;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  return writebacktest::eventually(f, limit);
}

// The client side: serves the mount until it is killed.
TEST(WriteBackChild, Serve) {
  const char* url = std::getenv(kChildURL);
  const char* root = std::getenv(kChildRoot);
  // In an ordinary run of the whole binary neither variable is set, so the test ends here instead
  // of blocking in the endless loop below.
  if (!url || !root) GTEST_SKIP() << "started by the end-to-end write-back tests only";
  cfapi::LayerOptions o;
  o.fetchTimeout = 10s;
  o.ackTimeout = 3s;
  cfapi::Configure(o);
  phone::testing::Appliance appliance;
  appliance->Configure(url, "demo", "demo-pass", "", "", "");
  auto remote = std::make_shared<phone::Drive>(appliance.session);
  // The lines go to stderr, which spawn() has pointed at this run's log file, so log() in the
  // parent can still show them after the child was killed.
  auto provider = Provider::New(root, remote, [](std::string_view line) { std::cerr << line << std::endl; });
  provider->SetVerbose(true);
  auto err = provider->Start(Context::Background());
  ASSERT_FALSE(err) << err.message();
  // pause() returns after a handled signal, hence the loop. The parent ends the process with
  // SIGKILL, so no destructor runs and the provider is not stopped in an orderly way.
  for (;;) pause();
}

// The simulated appliance lives in the test process and the client in a child, so killing the
// client leaves the appliance and its files untouched. Tests edit through the mount with shell
// commands and check the result in the appliance's own directory.
class WriteBackApplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto err = cfapi::Available()) GTEST_SKIP() << "FUSE is not usable here: " << err.message();
    fs::create_directories(files / "Documents");
    fs::create_directories(home);
    corvelsim::Options so;
    so.basePath = "/quelt";
    so.password = "demo-pass";
    so.filesRoot = files;
    so.pbx = false;
    auto [s, serr] = corvelsim::Sim::Start(so);
    ASSERT_FALSE(serr) << serr.message();
    sim = std::move(s);
    // Set last: when SetUp() skips or fails earlier, root stays empty and TearDown() has nothing
    // to unmount.
    root = home + "/Quelt";
  }
  void TearDown() override {
    // The client has to be dead before the unmount. A killed client cannot unmount by itself, and
    // -z detaches the mount even if something still uses it.
    kill();
    if (!root.empty()) (void)sh("fusermount3 -u -z " + q(root) + " 2>/dev/null");
  }

  // Starts the client and waits until it serves the share.
  void spawn() {
    std::string exe = fs::read_symlink("/proc/self/exe");
    // Each run gets a log file of its own, so a restart does not truncate what the killed client
    // wrote and log() can show all runs in order.
    std::string logPath = dir / ("client-" + std::to_string(runs++) + ".log");
    // Set before fork(), so that between fork() and exec the child only makes calls that are
    // permitted there when the parent has other threads.
    setenv(kChildURL, sim->BaseURL().c_str(), 1);
    setenv(kChildRoot, root.c_str(), 1);
    pid_t p = fork();
    if (p == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(exe.c_str(), exe.c_str(), "--gtest_filter=WriteBackChild.Serve", static_cast<char*>(nullptr));
      // If exec fails, _exit() keeps the forked copy from running the parent's exit handlers. The
      // parent then sees the failure as a share that never starts to answer.
      _exit(127);
    }
    unsetenv(kChildURL);
    unsetenv(kChildRoot);
    ASSERT_GT(p, 0);
    child = p;
    logs.push_back(logPath);
    // On the dead mount a killed client leaves behind, ls fails, so a successful listing means
    // that the new client is answering.
    ASSERT_TRUE(eventually([&] { return sh("ls " + q(root + "/Documents")).exitCode == 0; })) << log();
  }
  // Waiting for the process makes sure that it is gone before the next spawn(). Resetting child
  // makes a second call harmless and keeps -1 from reaching ::kill(), where it would address every
  // process the user may signal.
  void kill() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    child = -1;
  }
  // Reads the simulator's directory directly, not through the mount. An error comes back in angle
  // brackets, so it fails the comparison and shows up in the message.
  std::string onAppliance(const std::string& rel) {
    auto [data, err] = ReadFileLimited(files / rel, 1 << 30);
    return err ? "<" + err.message() + ">" : data;
  }
  std::string log() {
    std::string out;
    for (auto& p : logs) {
      auto [text, err] = ReadFileLimited(p, 16 << 20);
      out += "---- " + p + "\n" + text;
    }
    return out;
  }

  // Declared first because the members below build on its path. Destruction runs in reverse, so
  // the simulator and the environment settings go before the directory.
  testutil::TempDir dir;
  std::string home = dir / "home";
  fs::path files = fs::path(std::string(dir / "appliance"));
  testutil::ScopedEnv h{"HOME", home};
  testutil::ScopedEnv c{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv d{"XDG_DATA_HOME", dir / "data"};
  std::unique_ptr<corvelsim::Sim> sim;
  std::string root;
  pid_t child = -1;
  int runs = 0;
  std::vector<std::string> logs;
};

TEST_F(WriteBackApplianceTest, ALargeFileGoesUpAsADelta) {
  const size_t size = (24u << 20) + 777;
  std::string big = pattern(size, 1);
  testutil::WriteFile(files / "Documents/big.bin", big);
  spawn();
  std::string page = pattern(4096, 2);
  testutil::WriteFile(dir / "page", page);
  // The page lands at 1000 * 4096 = 4096000 and ends at 4100096, inside the fourth MiB (3145728 to
  // 4194303), so exactly one block changes. conv=notrunc keeps the rest of the file.
  auto r = sh("dd if=" + q(dir / "page") + " of=" + q(root + "/Documents/big.bin") +
              " bs=4096 seek=1000 conv=notrunc status=none");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  big.replace(1000 * 4096, 4096, page);
  EXPECT_TRUE(eventually([&] { return onAppliance("Documents/big.bin") == big; })) << log();
  int patches = 0;
  size_t received = 0;
  for (auto& l : sim->RequestsTo("/api/files/upload")) {
    if (l.query.find("patch=1") == std::string::npos) {
      ADD_FAILURE() << "a whole upload: " << l.query;
      continue;
    }
    ++patches;
    // The body is streamed, so the log keeps its announced length.
    bool announced = false;
    for (auto& [k, v] : l.headers)
      if (EqualFoldASCII(k, "Content-Length")) {
        received += std::stoull(v);
        announced = true;
      }
    EXPECT_TRUE(announced) << "a patch without its length";
    EXPECT_EQ(l.status, 200);
  }
  EXPECT_EQ(patches, 1) << log();
  // One 1 MiB block of the appliance's digests and its run header.
  EXPECT_EQ(received, (1u << 20) + 16u) << log();
}

TEST_F(WriteBackApplianceTest, AnEditSurvivesKillsInTheMiddleOfItsWriteBack) {
  testutil::WriteFile(files / "Documents/k.txt", "v0\n");
  spawn();
  for (int i = 1; i <= 10; ++i) {
    // Text and length differ in each round, from 50000 to 500000 filler bytes, so an earlier edit
    // cannot pass for the current one.
    std::string want = "edit " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i) * 50000, 'x');
    testutil::WriteFile(dir / "edit", want);
    auto r = sh("cat " + q(dir / "edit") + " > " + q(root + "/Documents/k.txt"));
    ASSERT_EQ(r.exitCode, 0) << r.err << log();
    // Around the settle delay: before the upload, during it, after it.
    std::this_thread::sleep_for(1800ms + std::chrono::milliseconds((i * 97) % 500));
    // The waits range from 1882 ms (i = 6: 582 % 500 = 82) to 2285 ms (i = 5: 485), so the kill
    // falls at a different point in each round.
    kill();
    spawn();
    ASSERT_TRUE(eventually([&] { return onAppliance("Documents/k.txt") == want; }))
        << "edit " << i << " was lost\n" << log();
    // And the local copy is in line with it again, not left dirty.
    EXPECT_TRUE(eventually([&] {
      auto state = sh("python3 -c 'import os,sys; print(os.getxattr(sys.argv[1], \"user.quelt.state\").decode())' " +
                  q(root + "/Documents/k.txt"));
      return state.out.find("in-sync") != std::string::npos;
    })) << "edit " << i << "\n" << log();
  }
}

// Two computers with their own roots and stores against one appliance.
TEST_F(WriteBackApplianceTest, TwoMachinesEditingOneFileKeepBothEdits) {
  testutil::WriteFile(files / "Documents/t.txt", "v0\n");
  std::string first = root, second = dir / "other/Quelt";
  fs::create_directories(dir / "other");
  spawn();
  pid_t firstChild = child;
  // The fixture tracks one child at a time, so the first is set aside while spawn() records the
  // second.
  child = -1;
  {
    // The second client inherits these at fork(), so they are needed only until spawn() returns.
    testutil::ScopedEnv oh{"HOME", dir / "other"};
    testutil::ScopedEnv oc{"XDG_CONFIG_HOME", dir / "other/config"};
    testutil::ScopedEnv od{"XDG_DATA_HOME", dir / "other/data"};
    root = second;
    spawn();
  }
  pid_t secondChild = child;
  root = first;
  // Ends the second client, which TearDown() does not know about, even when a failed ASSERT leaves
  // the test early.
  struct Reaper {
    pid_t pid;
    std::string root;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
      }
      (void)sh("fusermount3 -u -z " + q(root) + " 2>/dev/null");
    }
  } other{secondChild, second};
  child = firstChild;

  // Both machines read the file first, so both edits start from the same version.
  ASSERT_EQ(sh("cat " + q(first + "/Documents/t.txt")).out, "v0\n");
  ASSERT_EQ(sh("cat " + q(second + "/Documents/t.txt")).out, "v0\n");
  ASSERT_EQ(sh("printf 'from the first machine\\n' > " + q(first + "/Documents/t.txt")).exitCode, 0);
  // The first edit must have arrived before the second is made; otherwise timing would decide
  // which of them becomes the conflict copy.
  ASSERT_TRUE(eventually([&] { return onAppliance("Documents/t.txt") == "from the first machine\n"; })) << log();
  ASSERT_EQ(sh("printf 'from the second\\n' > " + q(second + "/Documents/t.txt")).exitCode, 0);

  auto copies = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(files / "Documents")) {
      std::string name = e.path().filename();
      if (name.rfind("t (conflitto ", 0) == 0) out.push_back(onAppliance("Documents/" + name));
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return copies() == std::vector<std::string>{"from the second\n"}; })) << log();
  EXPECT_EQ(onAppliance("Documents/t.txt"), "from the first machine\n");
  // Just edited there, so the second machine keeps its bytes until nothing uses them.
  EXPECT_EQ(sh("cat " + q(second + "/Documents/t.txt")).out, "from the second\n");
  EXPECT_EQ(sh("cat " + q(first + "/Documents/t.txt")).out, "from the first machine\n");
}

}  // namespace
}  // namespace quelt::drive
