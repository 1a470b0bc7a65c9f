// The provider mounted for real over an in-memory appliance: what a listing
// catches up, what the start-up sweep finds in the stored tree, and how
// placeholders damaged by hand are repaired or set aside. Everything that
// touches the mount runs in child processes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/cfapi/store_linux.h"
#include "internal/drive/provider.h"
#include "internal/phone/drivefake.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {

// Gives the tests a direct way to Provider::relist, so they need not wait for the re-listing delay
// to pass.
struct ProviderProbe {
  static void relist(Provider& p, const Location& at) { p.relist(at); }
};

namespace {

using namespace std::chrono_literals;
using phone::testing::FakeDrive;
namespace fs = std::filesystem;

// Runs one shell command in a child process and hands back its output and exit code. The limit is
// for the whole command line, not for each tool in it.
testutil::ProcessResult sh(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
  return testutil::Run({"sh", "-c", cmd}, {}, limit);
}

// Quotes a path for the shell. The path must not contain a single quote, which would end the
// quoting early.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Polls f every 50 ms until it holds or the limit has passed. f may run many times, so it has to
// be repeatable, and a slow f can overrun the limit, which is only checked between calls.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 8s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try, for a condition that became true during the final sleep.
  return f();
}

// Holds a fake appliance, a provider mounted over it and the lines it logs. Tests change files
// through the mount, on the fake or, between stop() and start(), directly in the stored tree. The
// order of the members matters: they are destroyed from the last to the first, so the guard
// unmounts before the environment is restored and the temporary directory is removed.
class AdoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, which leaves the provider null and the guard's root
    // empty; TearDown and the guard both allow for that.
    if (auto err = cfapi::Available())
      GTEST_SKIP() << "FUSE is not usable here, so the provider is not tested: " << err.message();
    fs::create_directories(dir / "config");
    root = dir / "Quelt";
    // These two paths lie below the XDG_DATA_HOME set by the fixture, where the tests look for
    // stored and quarantined files.
    store = dir / "data/quelt/drive";
    quarantine = dir / "data/quelt/quarantine";
    cfapi::LayerOptions o;
    o.store = store;
    o.fetchTimeout = 5s;
    o.ackTimeout = 3s;
    o.failedRangeMemory = 100ms;
    // The layer is configured before start() mounts anything, so the first mount already uses this
    // store and these short timeouts.
    cfapi::Configure(o);
    // Gives f0 to f3 the contents "data 0" to "data 3", so a mixed-up file shows in what is read.
    for (int i = 0; i < 4; ++i) fake->Put("Docs", "f" + std::to_string(i), "data " + std::to_string(i));
    fake->Put("Docs", "small.txt", "hello\n");
    (void)fake->Mkdir(Context::Background(), "Docs", "", "folder");
    fake->Put("Docs", "folder/note.txt", "a note\n");
    // Set before start(), so a mount left behind by a failed start is still undone.
    guard.root = root;
    start();
  }
  void TearDown() override {
    if (provider) provider->Stop();
    provider.reset();
  }

  // Used by SetUp and again after stop(). The fake lives on between the two, so a second provider
  // meets the same appliance and the same stored tree.
  void start() {
    provider = Provider::New(root, fake, [this](std::string_view m) {
      // The provider also logs from its own threads, so each access to the lines takes this lock.
      std::lock_guard<std::mutex> l(logMu);
      lines.emplace_back(m);
    });
    provider->SetVerbose(true);
    // While frozen is set, time stands at the moment the fixture was built, so a delay measured by
    // this clock does not run out.
    provider->SetClock([this] { return frozen ? frozenAt : Provider::Clock::now(); });
    provider->SetRepairAlert([this](const std::string& file, const std::string& to) {
      std::lock_guard<std::mutex> l(logMu);
      alerts.push_back(file + " -> " + to);
    });
    auto err = provider->Start(Context::Background());
    ASSERT_FALSE(err) << err.message();
  }
  // As if the client had exited: nothing of the mount is left in memory.
  void stop() {
    provider->Stop();
    provider.reset();
    // Stopping the provider alone is not enough: the tests are about to change the stored tree
    // behind the layer's back.
    ASSERT_FALSE(cfapi::Unmount(root));
    std::lock_guard<std::mutex> l(logMu);
    // Cleared so that a later logged() can match only what the next run writes.
    lines.clear();
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // The same entry in the layer's store. Going there bypasses the mount, so a check lists and
  // fetches nothing, and damage can be done unseen.
  std::string stored(const std::string& rel) const { return store + "/root/" + rel; }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> l(logMu);
    for (auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Both parts must be in one line. Two calls of logged() could be satisfied by lines about
  // different files.
  bool loggedBoth(const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> l(logMu);
    for (auto& line : lines) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    }
    return false;
  }
  std::string log() {
    std::lock_guard<std::mutex> l(logMu);
    std::string out;
    for (auto& line : lines) out += line + "\n";
    return out;
  }
  // Lists a folder afresh, as its next visit after the re-listing delay would.
  std::string relisted(const std::string& folder) {
    // relist is given a location inside the folder, hence the added "x", which need not exist. For
    // "folder" that is "folder/x", for the share itself just "x".
    ProviderProbe::relist(*provider, Location{"Docs", folder.empty() ? "x" : folder + "/x"});
    return sh("ls " + q(at(folder.empty() ? "Docs" : "Docs/" + folder))).out;
  }
  // Every file below the quarantine folder, by its path below the time stamp.
  std::map<std::string, std::string> quarantined() {
    std::map<std::string, std::string> out;
    // Nothing has been set aside yet when the folder is missing, so the result is empty and not an
    // error.
    if (!fs::is_directory(quarantine)) return out;
    for (auto& e : fs::recursive_directory_iterator(quarantine)) {
      if (!e.is_regular_file()) continue;
      auto rel = fs::relative(e.path(), quarantine).string();
      // Drops the first component, the time stamp, which a test cannot predict: "<stamp>/Docs/f1"
      // becomes "Docs/f1".
      out[rel.substr(rel.find('/') + 1)] = testutil::ReadFile(e.path());
    }
    return out;
  }

  // Unmounts from a destructor, so it also happens when a test or SetUp ends early.
  struct MountGuard {
    std::string root;
    ~MountGuard() {
      if (!root.empty()) (void)cfapi::Unmount(root);
    }
  };

  testutil::TempDir dir;
  testutil::ScopedEnv home{"HOME", dir / "home"};
  testutil::ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
  std::string root, store, quarantine;
  MountGuard guard;
  std::shared_ptr<FakeDrive> fake = std::make_shared<FakeDrive>(std::vector<std::string>{"Docs", "Team"});
  std::shared_ptr<Provider> provider;
  std::mutex logMu;
  std::vector<std::string> lines, alerts;
  // A frozen clock holds local edits in the write queue.
  std::atomic<bool> frozen{false};
  const Provider::Clock::time_point frozenAt = Provider::Clock::now();
};

TEST_F(AdoptTest, ChangesOnTheApplianceAreCaughtUpAndLocalEditsKept) {
  // Reading brings these three files onto the disk, so the changes below meet local data and not
  // just empty placeholders.
  ASSERT_EQ(sh("cat " + q(at("Docs/small.txt")) + " " + q(at("Docs/f1")) + " " + q(at("Docs/folder/note.txt"))).out,
            "hello\ndata 1a note\n");
  // Local edits the appliance has not been sent.
  frozen = true;
  // The clock is frozen before the first write; otherwise the queue could send an edit before the
  // appliance's side has changed.
  ASSERT_EQ(sh("printf mine > " + q(at("Docs/f2")) + " && printf mine3 > " + q(at("Docs/f3")) +
               " && printf 'my note' > " + q(at("Docs/folder/note.txt")))
                .exitCode,
            0);

  // Another client changes the appliance's side.
  auto bg = Context::Background();
  fake->Put("Docs", "small.txt", "hello again\n");        // changed, in sync here
  ASSERT_FALSE(fake->Delete(bg, "Docs", "f0", "file"));   // deleted, in sync here
  ASSERT_FALSE(fake->Move(bg, "Docs", "f1", "Docs", "moved", "file", true));  // moved
  fake->Put("Docs", "new.txt", "new\n");                  // new
  ASSERT_FALSE(fake->Delete(bg, "Docs", "f2", "file"));   // deleted, edited here
  fake->Put("Docs", "f3", "theirs");                      // changed, edited here
  ASSERT_FALSE(fake->Delete(bg, "Docs", "folder/note.txt", "file"));
  ASSERT_FALSE(fake->Delete(bg, "Docs", "folder", "dir"));  // deleted, holding an edit

  // f0 and f1 are gone, and moved and new.txt have appeared. f2 and folder stay although the
  // appliance deleted them, because each holds an edit that was not sent.
  ASSERT_TRUE(eventually([&] { return relisted("") == "f2\nf3\nfolder\nmoved\nnew.txt\nsmall.txt\n"; }))
      << sh("ls " + q(at("Docs"))).out << log();
  // The name stays the same when only the contents change, so the listing above cannot show that
  // small.txt was refreshed; reading it does.
  EXPECT_TRUE(eventually([&] { return sh("cat " + q(at("Docs/small.txt"))).out == "hello again\n"; })) << log();
  EXPECT_EQ(sh("cat " + q(at("Docs/moved")) + " " + q(at("Docs/new.txt"))).out, "data 1new\n");
  EXPECT_EQ(sh("cat " + q(at("Docs/f2")) + " " + q(at("Docs/f3")) + " " + q(at("Docs/folder/note.txt"))).out,
            "minemine3my note");
  EXPECT_TRUE(logged("drive: removed Docs/f0; it is no longer on the appliance")) << log();
  // A move made elsewhere is seen as two separate things: the old name has vanished and a new
  // entry has turned up.
  EXPECT_TRUE(logged("drive: removed Docs/f1; it is no longer on the appliance"));
  EXPECT_TRUE(logged("drive: leaving Docs/f2 alone; it or something inside it has not been sent"));
  EXPECT_TRUE(logged("drive: leaving Docs/folder alone; it or something inside it has not been sent"));
  EXPECT_TRUE(logged("drive: refresh skips Docs/f3; placeholder=true inSync=false"));
  // The removals were the provider's own: the appliance was not asked.
  EXPECT_NE(provider->Tally().find("DELETE=0 RENAME=0"), std::string::npos) << provider->Tally();
}

TEST_F(AdoptTest, AnOpenFileTheApplianceDeletedStays) {
  // Fetches the contents while the appliance still has them, so the reader below can open the file
  // after it was deleted there.
  ASSERT_EQ(sh("cat " + q(at("Docs/f0"))).out, "data 0");
  ASSERT_FALSE(fake->Delete(Context::Background(), "Docs", "f0", "file"));
  // The shell keeps descriptor 3 open while it sleeps. Its 30 s outlast the 8 s that eventually()
  // may take, so the file is in use during each re-listing.
  testutil::Process reader({"sh", "-c", "exec 3<" + q(at("Docs/f0")) + "; sleep 30"});
  // Gives the child time to open the file; a re-listing before that would find it unused and could
  // remove it.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(eventually([&] {
    relisted("");
    return logged("drive: leaving Docs/f0 alone");
  })) << log();
  EXPECT_TRUE(fs::exists(stored("Docs/f0")));
}

TEST_F(AdoptTest, TheStartUpSweepFindsWhatWasNeverSent) {
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  // The edit has to be still unsent when stop() follows, because the sweep is expected to count
  // it.
  ASSERT_EQ(sh("printf edited > " + q(at("Docs/f2"))).exitCode, 0);
  stop();
  // Copied into the stored tree while the client was not running.
  fs::create_directories(stored("Docs/copied/inner"));
  // Only the top folder, copied, should be queued by the sweep: it is no placeholder, so the walk
  // does not descend into it, and this file follows once the folder has been created.
  testutil::WriteFile(stored("Docs/copied/inner/a.txt"), "a");
  testutil::WriteFile(stored("Docs/new.txt"), "new");
  // A transient name, which the sweep passes over without a log line.
  testutil::WriteFile(stored("Docs/~WRL0001.tmp"), "scratch");
  // Only folders at the top are shares, so a file lying beside them is skipped.
  testutil::WriteFile(stored("loose.txt"), "outside any share");
  // The pipe and the link test what the appliance cannot hold. Both are recognised from the folder
  // listing and left before anything opens them.
  ASSERT_EQ(::mkfifo(stored("Docs/pipe").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", stored("Docs/outside"));

  start();
  // The edited file, new.txt and the copied folder (its contents go with it).
  ASSERT_TRUE(eventually([&] {
    return logged("drive: sweep (at startup) found 3 entries the appliance had not been sent; queued");
  })) << log();
  // Gives -1 when the appliance has no such entry, which keeps a missing file apart from an empty
  // one.
  auto sizeThere = [&](const std::string& share, const std::string& path) -> int64_t {
    auto [e, err] = fake->Stat(Context::Background(), share, path);
    return err ? -1 : e.Size;
  };
  // The sweep only queues, so the uploads come later. The nested file needs its folders created
  // first, hence the longer limit.
  EXPECT_TRUE(eventually([&] {
    return sizeThere("Docs", "new.txt") == 3 && sizeThere("Docs", "copied/inner/a.txt") == 1 &&
           sizeThere("Docs", "f2") == 6;
  }, 30s)) << log();
  for (const char* never : {"~WRL0001.tmp", "pipe", "outside"}) EXPECT_EQ(sizeThere("Docs", never), -1) << never;
  EXPECT_TRUE(logged("drive: Docs/pipe is a device file, socket or pipe, which the appliance cannot hold")) << log();
  EXPECT_TRUE(logged("drive: Docs/outside is a symbolic link, which the appliance cannot hold"));
  // The rest works and nothing was touched.
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt")) + " " + q(at("Docs/new.txt"))).out, "hello\nnew");
  EXPECT_EQ(sh("cat " + q(at("Docs/f2"))).out, "edited");
  // Uploading must leave the user's own bytes in the stored tree.
  EXPECT_EQ(testutil::ReadFile(stored("Docs/copied/inner/a.txt")), "a");
  EXPECT_TRUE(fs::exists(stored("loose.txt")));
  // A listing leaves what the appliance cannot hold where it is.
  relisted("");
  EXPECT_TRUE(eventually([&] { return logged("drive: leaving Docs/pipe alone"); })) << log();
  EXPECT_TRUE(fs::exists(stored("Docs/pipe")) && fs::is_symlink(stored("Docs/outside")));
  EXPECT_TRUE(fs::exists(stored("Docs/copied/inner/a.txt")));
}

TEST_F(AdoptTest, DamagedPlaceholdersAreRepairedOrSetAside) {
  // Which files are read here decides their repair later: f1 and f3 now hold data, while f0, f2
  // and small.txt are placeholders with nothing on disk.
  ASSERT_EQ(sh("cat " + q(at("Docs/f1")) + " " + q(at("Docs/f3")) + " " + q(at("Docs/folder/note.txt"))).out,
            "data 1data 3a note\n");
  stop();
  std::string garbage = "\x7f not a record";
  // One way of damaging a stored file. heldData picks the expected repair: a file with data is set
  // aside, one without is simply removed, since nothing is lost.
  struct Damage {
    const char* file;
    std::function<void(const std::string&)> make;
    bool heldData;
  } damages[] = {
      {"f0", [](const std::string& p) { ASSERT_EQ(::removexattr(p.c_str(), cfapi::store::kIdentityAttr), 0); },
       false},
      {"f1", [&](const std::string& p) {
         // The attribute is overwritten in place, so the file still has a record, but one that
         // cannot be read; its data is untouched.
         ASSERT_EQ(::setxattr(p.c_str(), cfapi::store::kRecordAttr, garbage.data(), garbage.size(), 0), 0);
       }, true},
      {"f2", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); }, false},
      {"small.txt", [](const std::string& p) {
         // The length is given as 3 because the value contains a zero byte, at which a string
         // function would stop after one character.
         ASSERT_EQ(::setxattr(p.c_str(), cfapi::store::kIdentityAttr, "2\0x", 3, 0), 0);
       }, false},
      {"f3", [](const std::string& p) { std::ofstream(p, std::ios::app) << " and a tail"; }, true},
  };
  // Done on the stored files while nothing is mounted, so the layer cannot notice the changes
  // before the next start.
  for (auto& d : damages) d.make(stored(std::string("Docs/") + d.file));
  ASSERT_EQ(::setxattr(stored("Docs/folder").c_str(), cfapi::store::kRecordAttr, garbage.data(), garbage.size(), 0),
            0);

  start();
  // This line is written once the walk is over, whether or not it found anything, so the damaged
  // files have been visited by then.
  ASSERT_TRUE(eventually([&] { return logged("drive: sweep (at startup)"); })) << log();
  for (auto& d : damages) {
    SCOPED_TRACE(d.file);
    std::string where = std::string("drive: Docs/") + d.file + " could not be trusted";
    EXPECT_TRUE(logged(where)) << log();
    // The second part must stand in the same line as the file's name, as other files get the
    // opposite treatment.
    EXPECT_TRUE(loggedBoth(where, d.heldData ? "not sent, to be placed again" : "had nothing on disk; removed here"))
        << log();
  }
  EXPECT_TRUE(logged("drive: the folder Docs/folder cannot be trusted"));
  // A folder with a broken record is not moved aside or removed, so what lies inside it is kept.
  EXPECT_TRUE(fs::exists(stored("Docs/folder/note.txt")));
  // Only the files that held data are here. f3 is kept with its added tail, just as it was found,
  // since the tail may be the user's work.
  EXPECT_EQ(quarantined(),
            (std::map<std::string, std::string>{{"Docs/f1", "data 1"}, {"Docs/f3", "data 3 and a tail"}}));
  {
    // The block releases the lock before the check below, whose failure message calls log() and
    // would lock the same mutex again.
    std::lock_guard<std::mutex> l(logMu);
    // One alert for each file set aside; the removed placeholders and the folder raise none.
    EXPECT_EQ(alerts.size(), 2u);
  }
  // The appliance's versions are placed again.
  EXPECT_TRUE(eventually([&] {
    // f1 and f3 now read as the appliance has them, f3 without the tail, so the quarantined copies
    // did not find their way back.
    return sh("cat " + q(at("Docs/f0")) + " " + q(at("Docs/f1")) + " " + q(at("Docs/f2")) + " " + q(at("Docs/f3")) +
              " " + q(at("Docs/small.txt")))
               .out == "data 0data 1data 2data 3hello\n";
  })) << log();
}

TEST_F(AdoptTest, AQuarantineThatCannotBeWrittenLeavesTheFile) {
  // The file must hold data, or it would be removed as an empty placeholder without needing the
  // quarantine.
  ASSERT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");
  stop();
  fs::create_directories(fs::path(quarantine).parent_path());
  testutil::WriteFile(quarantine, "in the way");  // not a folder, even for root
  std::string garbage = "\x7f";
  ASSERT_EQ(::setxattr(stored("Docs/f1").c_str(), cfapi::store::kRecordAttr, garbage.data(), garbage.size(), 0), 0);
  start();
  ASSERT_TRUE(eventually([&] { return logged("drive: Docs/f1 cannot be trusted"); })) << log();
  EXPECT_TRUE(logged("and cannot be moved aside")) << log();
  // When the copy cannot be set aside, the only data there is must stay where it was.
  EXPECT_EQ(testutil::ReadFile(stored("Docs/f1")), "data 1");
  // One file that cannot be repaired does not keep the rest of the share from working.
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
}

}  // namespace
}  // namespace quelt::drive
