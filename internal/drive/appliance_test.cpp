// The shared folders end to end: the development appliance over real TLS,
// the appliance client's drive operations, the supervisor and its provider on
// a real mount in a private home. Tools act on the mount from child
// processes; what they cost is read from the appliance's request log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/url.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/provider.h"
#include "internal/phone/testclient.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

// libfuse allocates 24 bytes per worker thread inside its session loop and
// does not free them when workers that large reads started end with the
// session; the leak checker would fail this test for the library's record.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace quelt::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that differ at every offset, so a range put in the wrong place shows.
std::string pattern(size_t length) {
  std::string s(length, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return s;
}

std::string sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

testutil::ProcessResult sh(const std::string& cmd) { return testutil::Run({"sh", "-c", cmd}, {}, 60s); }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// One download as the appliance saw it.
struct Download {
  std::string share, path, range;
  int status = 0;
};

constexpr size_t kBig = (48u << 20) + 123;  // more than one fetch, not aligned

class ApplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto err = cfapi::Available()) GTEST_SKIP() << "FUSE is not usable here: " << err.message();
    cfapi::LayerOptions o;
    o.fetchTimeout = 10s;
    o.ackTimeout = 3s;
    o.failedRangeMemory = 100ms;
    cfapi::Configure(o);
    fs::create_directories(home);
    fs::create_directories(data);

    // The appliance's shares.
    for (const char* d : {"Documents/Reports", "Documents/Letters", "Documents/Deep/er/still", "Projects"})
      fs::create_directories(files / d);
    testutil::WriteFile(files / "Documents/Reports/q1.txt", "alpha needle\n");
    testutil::WriteFile(files / "Documents/Reports/q2.txt", "beta\n");
    testutil::WriteFile(files / "Documents/Letters/a.txt", "a needle too\n");
    testutil::WriteFile(files / "Documents/Letters/b.txt", "nothing here\n");
    testutil::WriteFile(files / "Documents/Deep/er/still/leaf.txt", "leaf needle\n");
    testutil::WriteFile(files / "Documents/untouched.txt", "needle, never read\n");
    testutil::WriteFile(files / "Projects/plan.txt", "1. build\n");
    big = pattern(kBig);
    testutil::WriteFile(files / "Projects/big.bin", big);
    testutil::WriteFile(files / "Projects/twice.bin", pattern(kBig / 2));

    corvelsim::Options so;
    so.basePath = "/quelt";
    so.password = "demo-pass";
    so.filesRoot = files;
    auto [s, serr] = corvelsim::Sim::Start(so);
    ASSERT_FALSE(serr) << serr.message();
    sim = std::move(s);
    appliance->Configure(sim->BaseURL(), "demo", "demo-pass", "", "", "");
    auto remote = std::make_shared<phone::Drive>(appliance.session);

    auto [sup, err] = Supervisor::New([this](const Context& ctx) { return appliance.profile.Features(ctx); },
                                      remote, [this](std::string_view line) {
                                        std::lock_guard<std::mutex> l(logMu);
                                        logged.emplace_back(line);
                                      });
    ASSERT_FALSE(err) << err.message();
    supervisor = sup;
    supervisor->SetVerbose(true);
    root = supervisor->Root();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    stop = cancel;
    runner = std::thread([this, ctx = ctx] { supervisor->Run(ctx); });
    ASSERT_TRUE(eventually([&] { return supervisor->Running(); })) << log();
  }

  void TearDown() override {
    if (runner.joinable()) {
      stop();
      runner.join();
    }
    if (!root.empty()) (void)cfapi::Unmount(root);
    cfapi::Configure({});
  }

  std::string at(const std::string& rel) const { return "'" + root + "/" + rel + "'"; }

  std::vector<Download> downloads() {
    std::vector<Download> out;
    for (auto& l : sim->RequestsTo("/api/files/download")) {
      Download d;
      for (auto& [k, v] : ParseQuery(l.query)) {
        if (k == "share") d.share = v;
        if (k == "path") d.path = v;
      }
      for (auto& [k, v] : l.headers) {
        if (EqualFoldASCII(k, "Range")) d.range = v;
      }
      d.status = l.status;
      out.push_back(d);
    }
    return out;
  }
  std::set<std::string> downloadedPaths() {
    std::set<std::string> out;
    for (auto& d : downloads()) out.insert(d.share + "/" + d.path);
    return out;
  }
  // Bytes the appliance was asked for, per file (a whole-file answer counts
  // the file's size).
  int64_t bytesAskedFor(const std::string& share, const std::string& path, int64_t size) {
    int64_t total = 0;
    for (auto& d : downloads()) {
      if (d.share != share || d.path != path) continue;
      long long first = 0, last = -1;
      if (d.range.empty() || sscanf(d.range.c_str(), "bytes=%lld-%lld", &first, &last) < 1) {
        total += size;
      } else {
        if (last < 0 || last >= size) last = size - 1;
        total += last - first + 1;
      }
    }
    return total;
  }

  std::string log() {
    std::lock_guard<std::mutex> l(logMu);
    std::string out;
    for (auto& line : logged) out += line + "\n";
    return out;
  }

  testutil::TempDir dir;
  std::string home = dir / "home", data = dir / "data";
  fs::path files = fs::path(std::string(dir / "appliance"));
  testutil::ScopedEnv h{"HOME", home};
  testutil::ScopedEnv c{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv d{"XDG_DATA_HOME", data};
  std::unique_ptr<corvelsim::Sim> sim;
  phone::testing::Appliance appliance;
  std::shared_ptr<Supervisor> supervisor;
  std::string root, big;
  std::thread runner;
  CancelFunc stop;
  std::mutex logMu;
  std::vector<std::string> logged;
  std::atomic<int> skew{0};  // seconds added to the provider's clock
};

TEST_F(ApplianceTest, BrowsingFetchesNothingAndSearchingOnlyWhatItReads) {
  auto ls = sh("ls " + at(""));
  EXPECT_EQ(ls.out, "Documents\nProjects\n") << ls.err << log();

  // Walking the tree lists folders and never downloads a byte.
  auto walk = sh("ls -lR " + at("") + " >/dev/null && find " + at("") + " | sort");
  ASSERT_EQ(walk.exitCode, 0) << walk.err;
  EXPECT_NE(walk.out.find(root + "/Documents/Deep/er/still/leaf.txt\n"), std::string::npos) << walk.out;
  EXPECT_NE(walk.out.find(root + "/Projects/big.bin\n"), std::string::npos) << walk.out;
  EXPECT_TRUE(downloads().empty()) << "listing downloaded " << *downloadedPaths().begin();
  auto st = sh("stat -c %s " + at("Projects/big.bin"));
  EXPECT_EQ(st.out, std::to_string(kBig) + "\n");

  // grep reads every file below the folders it is given, and only those.
  // Tree walkers open with O_NOFOLLOW.
  auto grep = sh("grep -rl needle " + at("Documents/Reports") + " " + at("Documents/Letters") + " " +
                 at("Documents/Deep") + " >" + dir / "grep.out" + "; s=$?; sort " + dir / "grep.out" + "; exit $s");
  ASSERT_EQ(grep.exitCode, 0) << grep.err;
  EXPECT_EQ(grep.out, root + "/Documents/Deep/er/still/leaf.txt\n" + root + "/Documents/Letters/a.txt\n" + root +
                          "/Documents/Reports/q1.txt\n");
  EXPECT_EQ(downloadedPaths(), (std::set<std::string>{"Documents/Deep/er/still/leaf.txt", "Documents/Letters/a.txt",
                                                      "Documents/Letters/b.txt", "Documents/Reports/q1.txt",
                                                      "Documents/Reports/q2.txt"}));
  // Read again: the bytes are local now.
  size_t before = downloads().size();
  EXPECT_EQ(sh("cat " + at("Documents/Letters/a.txt")).out, "a needle too\n");
  EXPECT_EQ(downloads().size(), before);
}

TEST_F(ApplianceTest, LargeFilesArriveWholeAndEachRangeOnce) {
  auto cat = sh("cat " + at("Projects/big.bin") + " | sha256sum");
  ASSERT_EQ(cat.exitCode, 0) << cat.err;
  EXPECT_EQ(cat.out.substr(0, 64), sha256Hex(big));
  for (auto& d : downloads()) {
    EXPECT_EQ(d.status, 206) << d.range;
    EXPECT_FALSE(d.range.empty());
  }
  EXPECT_EQ(bytesAskedFor("Projects", "big.bin", kBig), int64_t(kBig)) << "a byte fetched twice, or one missing";

  // Two readers at once share the fetches.
  auto two = sh("cat " + at("Projects/twice.bin") + " >/dev/null & cat " + at("Projects/twice.bin") +
                " | sha256sum; wait");
  ASSERT_EQ(two.exitCode, 0) << two.err;
  EXPECT_EQ(two.out.substr(0, 64), sha256Hex(pattern(kBig / 2)));
  EXPECT_EQ(bytesAskedFor("Projects", "twice.bin", kBig / 2), int64_t(kBig / 2));
}

// A file changed on the appliance while part of it is local: a read never
// mixes the two versions, and once its folder is listed again (30 s later by
// the provider's clock) the file shows the new size and reads as the new one.
TEST_F(ApplianceTest, AChangedFileNeverReadsAsAMixAndIsSeenAfterTheNextListing) {
  supervisor->provider().SetClock([this] { return Provider::Clock::now() + std::chrono::seconds(skew.load()); });
  auto head = sh("head -c 4096 " + at("Projects/big.bin") + " | sha256sum");
  ASSERT_EQ(head.out.substr(0, 64), sha256Hex(big.substr(0, 4096)));
  std::string next = big.substr(12345) + "the new version\n";
  testutil::WriteFile(files / "Projects/big.bin", next);

  std::string out = dir / "read.out";
  auto r = sh("cat " + at("Projects/big.bin") + " >'" + out + "'");
  std::string got = testutil::ReadFile(out);
  if (r.exitCode == 0) {
    EXPECT_TRUE(got == big || got == next) << "a read mixed two versions (" << got.size() << " bytes)";
  } else {
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  }

  skew = 31;
  EXPECT_TRUE(eventually([&] {
    return sh("ls -l " + at("Projects") + " >/dev/null; stat -c %s " + at("Projects/big.bin")).out ==
           std::to_string(next.size()) + "\n";
  }, 25s)) << log();
  auto now = sh("cat " + at("Projects/big.bin") + " | sha256sum");
  EXPECT_EQ(now.out.substr(0, 64), sha256Hex(next)) << now.err;
}

TEST_F(ApplianceTest, AnApplianceThatFailsFailsTheReadUntilItIsBack) {
  ASSERT_EQ(sh("ls " + at("Documents/Reports")).exitCode, 0);
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    const char* message;
  } cases[] = {
      {"the appliance answers errors", [&] { sim->SetFault("/api/files", corvelsim::Sim::Fault{503}); },
       "Input/output error"},
      {"the connection is cut mid-body", [&] { sim->SetFault("/api/files/download", corvelsim::Sim::Fault{0, 0, true}); },
       "Input/output error"},
      {"shared folders are switched off for the account", [&] { sim->SetFilesUnavailable("demo", "licence expired"); },
       "Network is unreachable"},
  };
  const char* names[] = {"Reports/q1.txt", "Reports/q2.txt", "Letters/a.txt"};
  int i = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string file = at(std::string("Documents/") + names[i++]);
    k.breakIt();
    auto r = sh("cat " + file);
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    sim->ClearFaults();
    sim->SetFilesUnavailable("demo", "");
    // Failed ranges are refused at once for a moment; then the read works.
    EXPECT_TRUE(eventually([&] { return sh("cat " + file).exitCode == 0; }, 5s)) << log();
    // A failure on the way leaves the file either absent or whole, never cut short.
    EXPECT_EQ(sh("cat " + file).out.back(), '\n');
  }
  EXPECT_TRUE(supervisor->Running()) << "failing reads must not stop the drive";
}

TEST_F(ApplianceTest, AWithdrawnFeatureStopsTheDriveAndUnregistersIt) {
  ASSERT_EQ(sh("cat " + at("Projects/plan.txt")).out, "1. build\n");
  ASSERT_TRUE(fs::exists(data + "/quelt/drive/registration.json"));
  Json features{{"vpn", true}, {"phone", true}, {"groupware", true}, {"cofra", true},
                {"drive", false}, {"notes", true}, {"tasks", true}};
  sim->SetFeatures("demo", features);
  supervisor->Wake();
  ASSERT_TRUE(eventually([&] { return !supervisor->Running(); })) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(data + "/quelt/drive/registration.json"); })) << log();
  auto r = sh("cat " + at("Projects/plan.txt") + "; ls " + at(""));
  EXPECT_EQ(r.out, "") << "nothing may be served after the withdrawal";
  EXPECT_NE(log().find("drive: the entitlement was withdrawn; stopping"), std::string::npos);

  features["drive"] = true;
  sim->SetFeatures("demo", features);
  supervisor->Wake();
  ASSERT_TRUE(eventually([&] { return supervisor->Running(); })) << log();
  EXPECT_EQ(sh("cat " + at("Projects/plan.txt")).out, "1. build\n");
}

}  // namespace
}  // namespace quelt::drive
