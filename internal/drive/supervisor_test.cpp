// The supervisor on a real mount in a private home, with an in-memory
// appliance and an entitlement the test decides. The period is five minutes,
// so every step after the first one happens only because of Wake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/provider.h"
#include "internal/drive/syncroot.h"
#include "internal/phone/drivefake.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

namespace fs = std::filesystem;

// Unknown becomes Known=false, Granted becomes Known and Drive, and Withdrawn becomes Known
// without Drive.
enum class Answer { Unknown, Granted, Withdrawn };

// Runs the supervisor on its own thread while the test changes the answer, wakes it, and watches
// its state, its log and the mount.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip or a failed assertion here, so it has to cope with sup and
    // runner never having been set.
    if (auto err = cfapi::Available()) GTEST_SKIP() << "FUSE is not usable here: " << err.message();
    cfapi::LayerOptions o;
    o.fetchTimeout = std::chrono::seconds(3);
    o.ackTimeout = std::chrono::seconds(3);
    cfapi::Configure(o);
    fs::create_directories(home);
    fs::create_directories(data);
    fake->Put("Documents", "hello.txt", "hello");
    auto [s, err] = Supervisor::New(
        [this](const Context&) {
          // Counted as the question arrives, before the answer is read, so a higher count shows
          // that a round has begun, not that it has ended.
          asked++;
          phone::Features f;
          f.Known = answer != Answer::Unknown;
          f.Drive = answer == Answer::Granted;
          if (!f.Known) f.Reason = "the appliance did not answer";
          return f;
        },
        fake, [this](std::string_view line) {
          // Lines can arrive from the supervisor's thread while the test searches them.
          std::lock_guard<std::mutex> l(logMu);
          logged.emplace_back(line);
        });
    ASSERT_FALSE(err) << err.message();
    sup = s;
    sup->SetVerbose(true);
  }

  void TearDown() override {
    // A test that stopped at a failed assertion leaves Run going. It must be joined before the
    // members it uses go away, and destroying a joinable thread would end the process.
    if (runner.joinable()) {
      cancel();
      runner.join();
    }
    if (sup) (void)cfapi::Unmount(sup->Root());
    cfapi::Configure({});
  }

  void run() {
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
    // The context is copied into the lambda because the local one is gone once this function
    // returns.
    runner = std::thread([this, ctx = ctx] { sup->Run(ctx); });
  }

  // Wakes the supervisor and waits for the reconcile that follows.
  void wakeAndSettle() {
    // Read before Wake, or a quick round could be counted already and the wait below would never
    // see an increase. A failed assertion here leaves only this helper, not the test.
    int before = asked;
    sup->Wake();
    ASSERT_TRUE(eventually([&] { return asked > before; })) << "Wake did not reconcile";
    // The step's start or stop runs after the question: let it finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  template <class F>
  bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, in case the condition came true during the final sleep.
    return f();
  }

  bool loggedLine(const std::string& part) {
    std::lock_guard<std::mutex> l(logMu);
    return std::any_of(logged.begin(), logged.end(), [&](auto& s) { return s.find(part) != std::string::npos; });
  }

  // The mount is read from a child: the layer refuses this process's own
  // threads, which could only deadlock it.
  std::string sh(const std::string& cmd) {
    return testutil::Run({"sh", "-c", cmd}, {}, std::chrono::seconds(20)).out;
  }

  bool registered() { return fs::exists(data + "/quelt/drive/registration.json"); }

  // Order matters: the paths are built from dir and the environment from the paths. What the
  // supervisor's callbacks use is declared before sup and runner, so it is destroyed after them.
  testutil::TempDir dir;
  std::string home = dir / "home", data = dir / "data";
  testutil::ScopedEnv h{"HOME", home};
  testutil::ScopedEnv c{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv d{"XDG_DATA_HOME", data};
  std::shared_ptr<phone::testing::FakeDrive> fake =
      std::make_shared<phone::testing::FakeDrive>(std::vector<std::string>{"Documents", "Projects"});
  // Atomic because the test's thread sets the answer while the supervisor's thread reads it.
  std::atomic<Answer> answer{Answer::Unknown};
  std::atomic<int> asked{0};
  std::mutex logMu;
  std::vector<std::string> logged;
  std::shared_ptr<Supervisor> sup;
  std::thread runner;
  CancelFunc cancel;
};

TEST_F(SupervisorTest, FollowsTheEntitlementAndLeavesItAloneWhenUnknown) {
  EXPECT_EQ(sup->Root(), home + "/Quelt");
  run();
  ASSERT_TRUE(eventually([&] { return asked >= 1; }));
  // The count rises before the round acts, so this pause gives a wrong start time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(sup->Running()) << "nothing known must start nothing";
  EXPECT_TRUE(loggedLine("drive: not started, and nothing was learned (the appliance did not answer); asking again in 5m0s"));

  answer = Answer::Granted;
  wakeAndSettle();
  ASSERT_TRUE(eventually([&] { return sup->Running(); }));
  EXPECT_TRUE(registered());
  // ls sorts the names, so the comparison does not depend on the order the mount lists them in.
  EXPECT_EQ(sh("ls '" + sup->Root() + "'"), "Documents\nProjects\n");
  EXPECT_EQ(sh("cat '" + sup->Root() + "/Documents/hello.txt'"), "hello");

  answer = Answer::Unknown;
  wakeAndSettle();
  EXPECT_TRUE(sup->Running()) << "an unreachable appliance must not stop the drive";
  EXPECT_TRUE(loggedLine("drive: could not confirm the entitlement (the appliance did not answer); leaving the drive up"));

  answer = Answer::Granted;
  wakeAndSettle();
  EXPECT_TRUE(sup->Running());
  EXPECT_TRUE(loggedLine("drive: still entitled, still running"));

  answer = Answer::Withdrawn;
  wakeAndSettle();
  ASSERT_TRUE(eventually([&] { return !sup->Running(); }));
  EXPECT_TRUE(loggedLine("drive: the entitlement was withdrawn; stopping"));
  // The registration is removed after the provider stops, so it may still be there for a moment
  // once Running is false.
  EXPECT_TRUE(eventually([&] { return !registered(); })) << "a withdrawn entitlement must unregister the root";

  // A second withdrawn answer finds nothing running, so it takes the branch that only traces,
  // without another stop.
  wakeAndSettle();
  EXPECT_FALSE(sup->Running());
  EXPECT_TRUE(loggedLine("drive: the appliance says this account has no shared folders"));

  // Granted again: registered and started anew, and serving.
  fake->Put("Projects", "plan.txt", "1. build");
  answer = Answer::Granted;
  wakeAndSettle();
  ASSERT_TRUE(eventually([&] { return sup->Running(); }));
  EXPECT_TRUE(registered());
  EXPECT_EQ(sh("cat '" + sup->Root() + "/Projects/plan.txt'"), "1. build");

  // The end of the context stops the provider; the registration stays.
  cancel();
  // Run stops the provider before it returns, so after the join Running can be checked without
  // polling. TearDown then finds no thread left to cancel.
  runner.join();
  EXPECT_FALSE(sup->Running());
  EXPECT_TRUE(registered());
}

}  // namespace
}  // namespace quelt::drive
