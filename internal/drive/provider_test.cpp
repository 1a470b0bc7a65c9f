// The provider mounted for real under the test's folder, serving an
// in-memory appliance. Everything that touches the mount runs in child
// processes; every test ends its mount whatever happens.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/provider.h"
#include "internal/phone/drivefake.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {

// Reaches inside the provider: the sweep on demand and the fetches in flight.
struct ProviderProbe {
  // Runs one pass of the sweep in the calling thread, so a test decides when it happens instead of
  // waiting for the provider's own task.
  static void sweep(Provider& p) { p.repopulateStale(); }
  static void relist(Provider& p, const Location& at) { p.relist(at); }
  static size_t fetches(Provider& p) {
    // The provider's tasks add and remove entries while a test looks, so even reading the size
    // needs the map's lock.
    std::lock_guard<std::mutex> l(p.fetchesMu_);
    return p.fetches_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using phone::testing::FakeDrive;
using testutil::ProcessResult;

constexpr int64_t kMiB = 1 << 20;

// Bytes that differ at every offset and between seeds.
std::string pattern(int64_t length, uint64_t seed = 0) {
  // The bytes follow from length and seed alone, so a test can compare any part of a served file
  // with a substr of the same string. The arithmetic is unsigned, so its overflow wraps and is
  // well defined.
  std::string s(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    uint64_t x = static_cast<uint64_t>(i) + seed * 0x9E3779B97F4A7C15ULL;
    s[static_cast<size_t>(i)] = static_cast<char>(((x * 2654435761ULL) >> 13) ^ seed);
  }
  return s;
}

ProcessResult sh(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
  // The shell reports the status of a pipeline's last command, so in "cat file | md5sum" a failing
  // cat shows in the sum and not in exitCode. Tests that expect a failed read therefore run cat
  // without a pipe.
  return testutil::Run({"sh", "-c", cmd}, {}, limit);
}

// Quotes a path for sh. The text must not hold a single quote itself, as that would end the
// quoting early.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Polls f about every 50 ms until it holds. f can run many times, so any side effect in it must
// bear repeating. The limit is checked between calls and does not interrupt a slow f, so a shell
// command inside can stretch the wait.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep or
  // while a slow call used up the time.
  return f();
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure. The skip comes before guard.root is set
    // and before a provider exists, so the cleanup that follows has no mount to end.
    if (auto err = cfapi::Available())
      GTEST_SKIP() << "FUSE is not usable here, so the provider is not tested: " << err.message();
    std::filesystem::create_directories(dir / "config");
    root = dir / "Quelt";
    store = dir / "store";
    cfapi::LayerOptions o;
    o.store = store;
    o.fetchTimeout = 5s;
    o.ackTimeout = 3s;
    // Tests that read again after a failure sleep 200 ms, twice this, so that the remembered
    // failure is not what answers them. Raising it means raising those sleeps.
    o.failedRangeMemory = 100ms;
    // The expected read lengths depend on this: a single 4 KiB page read shows up at the appliance
    // as a read of kMiB bytes.
    o.fetchWidening = kMiB;
    cfapi::Configure(o);
    // 4194427 bytes: four full MiB and a tail of 123, so the last range is neither a full widened
    // one nor a whole page.
    big = pattern(4 * kMiB + 123, 1);
    fake->Put("Docs", "small.txt", "hello\n");
    fake->Put("Docs", "big.bin", big);
    (void)fake->Mkdir(Context::Background(), "Docs", "", "folder");
    fake->Put("Docs", "folder/note.txt", "a note\n");
    fake->Put("Team", "plan.txt", "plan\n");
    for (int i = 0; i < 4; ++i) fake->Put("Docs", "f" + std::to_string(i), "data " + std::to_string(i));
    provider = Provider::New(root, fake, [this](std::string_view m) {
      std::lock_guard<std::mutex> l(logMu);
      lines.emplace_back(m);
    });
    provider->SetVerbose(true);
    // Moves only the provider's clock: its time is the real one plus skew seconds. The layer's
    // timeouts and the sleeps in the tests are not affected.
    provider->SetClock([this] { return Provider::Clock::now() + std::chrono::seconds(skew.load()); });
    // Set before Start, so a mount left behind by a Start that fails halfway is ended too.
    guard.root = root;
    auto err = provider->Start(Context::Background());
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no provider was made.
    if (provider) provider->Stop();
    // Dropped here and not left to the fixture's destructor: the callbacks given to the provider
    // use skew, logMu and lines, which are declared after it and would be destroyed first.
    provider.reset();
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> l(logMu);
    for (auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int countLogged(const std::string& part) {
    std::lock_guard<std::mutex> l(logMu);
    int n = 0;
    for (auto& line : lines) n += line.find(part) != std::string::npos;
    return n;
  }
  std::string log() {
    std::lock_guard<std::mutex> l(logMu);
    std::string out;
    for (auto& line : lines) out += line + "\n";
    return out;
  }
  // The reads the appliance saw for one file.
  std::vector<FakeDrive::ReadCall> readsOf(const std::string& path) {
    // Matches the path alone and not the share, so a test using it needs a file name that is read
    // in one share only.
    std::vector<FakeDrive::ReadCall> out;
    for (auto& r : fake->Reads()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string md5(const std::string& data) {
    // The data goes in through stdin, so the output line names no file and equals, to the byte,
    // what a shell pipeline ending in md5sum prints.
    return testutil::Run({"md5sum"}, {}, 20s, data).out;
  }

  // Ends the mount whatever happens to the test.
  struct MountGuard {
    std::string root;
    ~MountGuard() {
      if (!root.empty()) (void)cfapi::Unmount(root);
    }
  };

  // Declared first, so destroyed last: guard unmounts the root before the folder that holds it
  // goes away. Moving dir below guard would reverse that.
  testutil::TempDir dir;
  testutil::ScopedEnv home{"HOME", dir / "home"};
  testutil::ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
  std::string root, store, big;
  MountGuard guard;
  std::shared_ptr<FakeDrive> fake = std::make_shared<FakeDrive>(std::vector<std::string>{"Docs", "Team"});
  std::shared_ptr<Provider> provider;
  std::atomic<int64_t> skew{0};
  std::mutex logMu;
  std::vector<std::string> lines;
};

TEST_F(ProviderTest, ServesTheSharesAndRunsOnce) {
  EXPECT_TRUE(provider->Running());
  EXPECT_EQ(provider->Root(), root);
  EXPECT_EQ(provider->Start(Context::Background()).message(), "the drive is already running");
  EXPECT_EQ(provider->Tally(),
            "FETCH_DATA=0 CANCEL_FETCH_DATA=0 FETCH_PLACEHOLDERS=0 CLOSE_COMPLETION=0 DELETE=0 RENAME=0");

  EXPECT_EQ(sh("ls " + q(root)).out, "Docs\nTeam\n");
  EXPECT_EQ(sh("ls " + q(at("Docs"))).out, "big.bin\nf0\nf1\nf2\nf3\nfolder\nsmall.txt\n");
  EXPECT_EQ(sh("ls " + q(at("Docs/folder"))).out, "note.txt\n");
  auto [entry, err] = fake->Stat(Context::Background(), "Docs", "big.bin");
  ASSERT_FALSE(err);
  EXPECT_EQ(sh("stat -c '%s %Y %F' " + q(at("Docs/big.bin"))).out,
            std::to_string(big.size()) + " " + std::to_string(entry.MTime) + " regular file\n");
  EXPECT_EQ(sh("stat -c %F " + q(at("Docs/folder"))).out, "directory\n");
  EXPECT_TRUE(fake->Reads().empty()) << "listing and stat fetched file data";

  EXPECT_EQ(sh("cat " + q(at("Team/plan.txt"))).out, "plan\n");
  // The four listings are the root, Docs, Docs/folder and Team, the last one needed to find
  // plan.txt. Listing a folder again did not ask again, and the one data fetch is the cat.
  EXPECT_EQ(provider->Tally(),
            "FETCH_DATA=1 CANCEL_FETCH_DATA=0 FETCH_PLACEHOLDERS=4 CLOSE_COMPLETION=0 DELETE=0 RENAME=0");

  // Stopped, the tree stays but asks nobody; started again, it serves.
  provider->Stop();
  EXPECT_FALSE(provider->Running());
  EXPECT_TRUE(logged("drive: stopped"));
  // small.txt has been listed but never read, so its bytes are not stored locally and this read
  // depends on a running provider.
  auto down = sh("cat " + q(at("Docs/small.txt")));
  EXPECT_NE(down.exitCode, 0);
  ASSERT_FALSE(provider->Start(Context::Background()));
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
}

TEST_F(ProviderTest, ReadsFetchOnlyTheirRangeOnce) {
  // One page in the middle: the layer asks for its widened part, no more.
  auto dd = sh("dd if=" + q(at("Docs/big.bin")) + " bs=4096 skip=600 count=1 status=none | md5sum");
  ASSERT_EQ(dd.exitCode, 0) << dd.err;
  EXPECT_EQ(dd.out, md5(big.substr(600 * 4096, 4096)));
  auto reads = readsOf("big.bin");
  ASSERT_EQ(reads.size(), 1u);
  // Page 600 starts at 2457600, and one MiB from there ends at 3506176, still inside the 4194427
  // bytes. The widened range is therefore not clamped and has its full length.
  EXPECT_EQ(reads[0].offset, 600 * 4096);
  EXPECT_EQ(reads[0].length, kMiB);

  // Eight readers at once: the right bytes, and every byte asked for once.
  std::string cmd;
  for (int i = 0; i < 8; ++i) cmd += "md5sum < " + q(at("Docs/big.bin")) + " & ";
  auto r = sh(cmd + "wait", 60s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string one = md5(big);
  std::string want;
  // All eight print the same line, so the order in which they finish does not matter.
  for (int i = 0; i < 8; ++i) want += one;
  EXPECT_EQ(r.out, want);
  reads = readsOf("big.bin");
  std::sort(reads.begin(), reads.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  // Sorted by offset, the reads must join end to end from 0 to the file's size. The single-page
  // read from above is among them, so fetching its MiB again would break the chain.
  int64_t next = 0;
  for (auto& rd : reads) {
    EXPECT_EQ(rd.offset, next) << "a range was fetched twice or skipped";
    next = rd.offset + rd.length;
  }
  EXPECT_EQ(next, static_cast<int64_t>(big.size()));
  EXPECT_EQ(sh("cat " + q(at("Docs/big.bin")) + " | md5sum").out, one);
  EXPECT_EQ(readsOf("big.bin").size(), reads.size()) << "a hydrated file was fetched again";
}

TEST_F(ProviderTest, AnApplianceWithoutRangesIsReadWholeFromThenOn) {
  fake->SetRanges(false);
  std::string other = pattern(3 * kMiB + 5, 2);
  fake->Put("Docs", "other.bin", other);
  auto dd = sh("dd if=" + q(at("Docs/big.bin")) + " bs=4096 skip=600 count=1 status=none | md5sum");
  EXPECT_EQ(dd.out, md5(big.substr(600 * 4096, 4096))) << dd.err << log();
  // That one read brought the whole file: reading it all asks for nothing more.
  EXPECT_EQ(sh("cat " + q(at("Docs/big.bin")) + " | md5sum").out, md5(big));
  EXPECT_EQ(readsOf("big.bin").size(), 2u) << "the refused ranged read and one whole read";
  // A file read from its start, pages and readahead fetches at once: one read.
  EXPECT_EQ(sh("cat " + q(at("Docs/other.bin")) + " | md5sum").out, md5(other));
  EXPECT_EQ(readsOf("other.bin").size(), 1u);
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
  // One ranged read taught the provider; every read after it is whole.
  auto reads = fake->Reads();
  // Two reads for big.bin, one for other.bin and one for small.txt. A length of -1 marks a read
  // without a range.
  ASSERT_EQ(reads.size(), 4u) << log();
  EXPECT_EQ(reads[0].length, kMiB);
  for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].length, -1) << "read " << i << " asked for a range";
  EXPECT_EQ(reads.back().path, "small.txt");
  EXPECT_EQ(countLogged("this appliance does not serve byte ranges; files will be fetched whole"), 1);
}

TEST_F(ProviderTest, FailuresOfTheApplianceReachTheReaderAndPass) {
  // Lists the files while the appliance still answers. Otherwise the cat commands below would fail
  // on finding their file and not on reading it.
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  struct Case {
    Error err;
    const char* file;
    const char* seen;
  } cases[] = {
      {Error::New("cannot reach the appliance at 192.0.2.1: Couldn't connect to server"), "f0", "Input/output error"},
      {phone::ErrDriveUnavailable, "f1", "Network is unreachable"},
      {phone::ErrDriveDenied, "f2", "Permission denied"},
      {phone::ErrDriveNotFound, "f3", "No such file or directory"},
  };
  // Each case has a file of its own, so a failure remembered for one file cannot answer for the
  // next.
  for (const auto& c : cases) {
    fake->SetFailure(c.err);
    auto r = sh("cat " + q(at(std::string("Docs/") + c.file)));
    EXPECT_NE(r.exitCode, 0) << c.err.message();
    EXPECT_NE(r.err.find(c.seen), std::string::npos) << c.err.message() << ": " << r.err;
  }
  // A folder not listed yet fails the same way, rather than looking empty.
  auto ls = sh("ls " + q(at("Docs/folder")));
  EXPECT_NE(ls.exitCode, 0);
  // The last case's failure, ErrDriveNotFound, is still set here. That is why the listing reports
  // a missing file and not one of the other errors.
  EXPECT_NE(ls.err.find("No such file"), std::string::npos) << ls.err;

  fake->SetFailure({});
  std::this_thread::sleep_for(200ms);  // past the layer's memory of failed ranges
  EXPECT_EQ(sh("cat " + q(at("Docs/f0"))).out, "data 0");
  EXPECT_EQ(sh("ls " + q(at("Docs/folder"))).out, "note.txt\n");
}

TEST_F(ProviderTest, AFileChangedWhileFetchedNeverMixesVersions) {
  // The first MiB comes from the first version.
  ASSERT_EQ(sh("head -c 10 " + q(at("Docs/big.bin")) + " >/dev/null").exitCode, 0);
  ASSERT_FALSE(readsOf("big.bin").empty());
  std::string next = pattern(3 * kMiB + 5, 2);
  fake->Put("Docs", "big.bin", next);

  auto cat = sh("cat " + q(at("Docs/big.bin")) + " >/dev/null");
  EXPECT_NE(cat.exitCode, 0);
  EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
  EXPECT_TRUE(logged("changed on the appliance while it was being fetched")) << log();
  // Whatever is stored came from the first version.
  std::string stored = testutil::ReadFile(store + "/root/Docs/big.bin");
  for (size_t page = 0; page < stored.size(); page += 4096) {
    std::string got = stored.substr(page, 4096);
    // A page of zeros is taken as one that was never filled in. Any other page has to match the
    // first version in full; got.size() covers a last page shorter than 4096.
    if (got.find_first_not_of('\0') == std::string::npos) continue;
    ASSERT_EQ(got, big.substr(page, got.size())) << "bytes of another version at " << page;
  }

  // Its folder is listed again: the next look shows the new size, and the
  // file reads as the new version.
  bool fresh = eventually([&] {
    auto st = sh("ls -l " + q(at("Docs")) + " >/dev/null; stat -c %s " + q(at("Docs/big.bin")));
    if (st.out == std::to_string(next.size()) + "\n") return true;
    // Asks for another listing on each failed round, as a listing already answered from the old
    // state would leave the size unchanged however long the test waits.
    ProviderProbe::relist(*provider, Location{"Docs", "big.bin"});
    return false;
  });
  ASSERT_TRUE(fresh) << log();
  std::this_thread::sleep_for(200ms);  // past the layer's memory of failed ranges
  EXPECT_EQ(sh("cat " + q(at("Docs/big.bin")) + " | md5sum").out, md5(next)) << log();
}

TEST_F(ProviderTest, FoldersAreListedAgainThirtySecondsLater) {
  ASSERT_EQ(sh("stat -c %s " + q(at("Docs/small.txt"))).out, "6\n");
  fake->Put("Docs", "small.txt", "hello again\n");
  fake->Put("Docs", "new.txt", "new\n");
  // Compares whole log lines, so listings of Docs/folder do not count. It reads lines without
  // locking, so its caller must hold logMu.
  auto listings = [&] { return std::count(lines.begin(), lines.end(), std::string("cb FETCH_PLACEHOLDERS Docs")); };

  // The time the test itself has taken adds to this, so the listing's age is a little over 29
  // seconds and still below 30. At a skew of 30 it is past the limit.
  skew = 29;
  ProviderProbe::sweep(*provider);
  EXPECT_EQ(sh("ls " + q(at("Docs"))).out.find("new.txt"), std::string::npos) << "listed again too early";
  skew = 30;
  ProviderProbe::sweep(*provider);
  EXPECT_NE(sh("ls " + q(at("Docs"))).out.find("new.txt"), std::string::npos) << log();
  {
    std::lock_guard<std::mutex> l(logMu);
    EXPECT_EQ(listings(), 2);
  }
  // Polled, because a file that already has a placeholder is brought up to date after the listing,
  // while a new name comes with it. The size goes from 6 to 12 bytes.
  EXPECT_TRUE(eventually([&] { return sh("stat -c %s " + q(at("Docs/small.txt"))).out == "12\n"; })) << log();
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello again\n");
}

TEST_F(ProviderTest, ALaterRunListsAfreshWhatAnEarlierRunListed) {
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  provider.reset();
  fake->Put("Docs", "later.txt", "later\n");
  fake->Put("Later", "x", "x");
  // The store and the root are the same as before, so this provider meets the folders the first
  // one filled. It has no log and runs on the real clock.
  provider = Provider::New(root, fake, nullptr);
  ASSERT_FALSE(provider->Start(Context::Background()));
  EXPECT_EQ(sh("ls " + q(root)).out, "Docs\nLater\nTeam\n");
  EXPECT_TRUE(eventually([&] { return sh("ls " + q(at("Docs"))).out.find("later.txt") != std::string::npos; }));
  EXPECT_EQ(sh("cat " + q(at("Docs/later.txt"))).out, "later\n");
}

TEST_F(ProviderTest, BadEntriesAndAnswersFailOnlyTheirFile) {
  auto named = [](std::string name, int64_t size) {
    phone::DriveEntry e;
    e.Name = std::move(name);
    e.Kind = "file";
    e.Size = size;
    e.MTime = 1700000000;
    e.Stat = true;
    e.Version = "odd";
    return e;
  };
  // The extra entries go in before the first listing of Docs, so one listing meets them all. The
  // real small.txt came first and must keep its own size and content, not 999.
  fake->PutEntry("Docs", "", named("small.txt", 999));  // a second entry of that name
  fake->PutEntry("Docs", "", named(std::string(300, 'x'), 1));
  fake->PutEntry("Docs", "", named("a\\b", 1));
  fake->PutEntry("Docs", "", named("..", 1));
  auto ls = sh("ls " + q(at("Docs")));
  EXPECT_EQ(ls.out, "big.bin\nf0\nf1\nf2\nf3\nfolder\nsmall.txt\n") << ls.err;
  // The three are the 300-character name, the one with a backslash and "..". The exact count also
  // shows that Docs was listed once so far.
  EXPECT_EQ(countLogged("whose name cannot be a file here"), 3) << log();
  EXPECT_TRUE(logged("drive: skipping a second \"small.txt\" in Docs"));
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");

  // An identity that does not read: that file fails, the others work.
  {
    auto [f, err] = cfapi::HandleFor(at("Docs/f0"), true);
    ASSERT_FALSE(err) << err.message();
    // Replaces the identity stored with the placeholder, which the provider needs to tell what to
    // fetch. The file's name and size stay, so the failure comes at the read.
    ASSERT_FALSE(cfapi::UpdatePlaceholder(f, nullptr, "unknown", 0));
  }
  auto bad = sh("cat " + q(at("Docs/f0")));
  EXPECT_NE(bad.err.find("Input/output error"), std::string::npos) << bad.err;
  EXPECT_TRUE(logged("Docs/f0 carries an identity that cannot be read"));
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");

  // An answer shorter than promised, or one that breaks off: an error for
  // that file, and nothing stored but the appliance's own bytes.
  struct Cut {
    std::string file;
    std::function<void(bool)> set;
    const char* logs;
  } cuts[] = {
      {"f2", [&](bool on) { fake->SetShortBy(on ? 5000 : 0); }, "bytes early; it changed on the appliance"},
      {"f3", [&](bool on) { fake->SetCutAfter(on ? 300000 : -1); }, "connection reset by the appliance"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.file);
    fake->Put("Docs", c.file, big);
    // A new version of a listed file is seen at the next listing.
    ProviderProbe::relist(*provider, Location{"Docs", c.file});
    // Waits for the new size before the fault is switched on, so the error that follows comes from
    // the broken answer and not from an outdated version.
    ASSERT_TRUE(eventually([&] {
      return sh("ls -l " + q(at("Docs")) + " >/dev/null; stat -c %s " + q(at("Docs/" + c.file))).out ==
             std::to_string(big.size()) + "\n";
    }));
    c.set(true);
    auto cat = sh("cat " + q(at("Docs/" + c.file)) + " >/dev/null");
    EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
    EXPECT_TRUE(logged(c.logs)) << log();
    std::string stored = testutil::ReadFile(store + "/root/Docs/" + c.file);
    for (size_t page = 0; page < stored.size(); page += 4096) {
      std::string got = stored.substr(page, 4096);
      if (got.find_first_not_of('\0') == std::string::npos) continue;
      ASSERT_EQ(got, big.substr(page, got.size())) << "stored bytes that are not the appliance's at " << page;
    }
    c.set(false);
    std::this_thread::sleep_for(200ms);
    // The whole file must read correctly once the fault is gone, including any part that was
    // stored before the failed answer ended.
    EXPECT_EQ(sh("cat " + q(at("Docs/" + c.file)) + " | md5sum").out, md5(big));
  }
}

TEST_F(ProviderTest, CancelledAndStoppedFetchesEnd) {
  std::atomic<int> waiting{0};
  fake->SetReadHook([&](const Context& ctx) -> Error {
    ++waiting;
    // Returns early when the context ends. The checks on waiting allow 5 seconds, so a count back
    // at zero means the read was called off and did not just run out its 10 seconds.
    ctx.WaitFor(10s);
    --waiting;
    return ctx.Err();
  });
  // The reader goes away: the layer cancels and the read ends.
  {
    testutil::Process reader({"cat", at("Docs/big.bin")});
    // At least one, as reading a file of several MiB may have more than one fetch under way. The
    // small file further down has exactly one.
    ASSERT_TRUE(eventually([&] { return waiting.load() >= 1; })) << log();
    reader.Signal(SIGKILL);
    ASSERT_TRUE(eventually([&] { return waiting.load() == 0; })) << "a cancelled fetch went on";
  }
  // Not finding "=0" means that at least one cancel callback was counted.
  EXPECT_EQ(provider->Tally().find("CANCEL_FETCH_DATA=0"), std::string::npos) << provider->Tally();
  EXPECT_EQ(ProviderProbe::fetches(*provider), 0u);

  // Stopping ends every read in flight.
  testutil::Process reader({"cat", at("Docs/small.txt")});
  ASSERT_TRUE(eventually([&] { return waiting.load() == 1; })) << log();
  provider->Stop();
  EXPECT_TRUE(eventually([&] { return waiting.load() == 0; })) << "Stop left a fetch running";
  // Each fetch has to take its entry out of the map when it ends, also when Stop called it off.
  EXPECT_EQ(ProviderProbe::fetches(*provider), 0u);
  EXPECT_NE(reader.Wait(10s), 0);
  // A called-off read is not reported to a layer that no longer waits.
  EXPECT_FALSE(logged("drive: reporting")) << log();
}

}  // namespace
}  // namespace quelt::drive
