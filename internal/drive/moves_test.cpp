// Deletes, renames, moves and keep-both through a real mount over an
// in-memory appliance. Everything that touches the mount runs in child
// processes; every test ends its mount whatever happens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/conflicts.h"
#include "internal/drive/provider.h"
#include "internal/drive/remotetest.h"
#include "internal/phone/drivefake.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {

// Runs the provider's own steps with a request that carries its live key.
struct ProviderProbe {
  // Both entry points drop a request whose key isn't the connected one, so the live key is copied
  // in. The transfer and id stay as constructed, which is why tests using this probe judge by the
  // appliance and the log, not by the ack.
  static Request request(Provider& p, const Location& at) {
    Request r;
    r.key = p.connection().key;
    r.at = at;
    r.path = Local(p.Root(), at);
    return r;
  }
  // The order here is source, then target; renameEntry itself takes the target first and finds the
  // source in the request.
  static void rename(Provider& p, const Location& from, const std::string& target, const char* kind = "file") {
    p.renameEntry(target, kind, request(p, from));
  }
  static void remove(Provider& p, const Location& at, const char* kind) { p.deleteEntry(kind, request(p, at)); }
  // Skips the marks and the ack of deleteEntry, so a test can compare the returned status
  // directly.
  static int32_t removeRemote(Provider& p, const Location& at) {
    return p.removeRemote(Context::Background(), at, "file");
  }
};

namespace {

using namespace std::chrono_literals;
using phone::testing::FakeDrive;
using testutil::ProcessResult;

// The default limit is well above the 5 s fetch and 3 s ack timeouts set in SetUp, so a stalled
// drive has time to fail inside the command and leave its error text in the result.
ProcessResult sh(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
  return testutil::Run({"sh", "-c", cmd}, {}, limit);
}

// Single quotes keep $, ~, spaces and parentheses literal, as names like ~$f1 and the conflict
// copies need. The text itself must not contain a single quote, which would end the quoting.
std::string q(const std::string& s) { return "'" + s + "'"; }

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. A slow f can push the total past the limit, as the clock is read
// only between calls.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The in-memory appliance, refusing deletes, renames and moves with `refusal`
// while it is set.
class Refusing final : public phone::DriveRemote {
 public:
  explicit Refusing(std::shared_ptr<FakeDrive> fake) : fake_(std::move(fake)) {}
  // An empty Error lifts the refusal. The lock is needed because the test sets the value while the
  // provider may be calling in from its own threads.
  void refuse(Error err) {
    std::lock_guard<std::mutex> l(mu_);
    refusal_ = std::move(err);
  }

  // Listings, reads and uploads pass straight through even while a refusal is set, so the mount
  // keeps working and only the three operations under test fail.
  Result<std::vector<phone::DriveShare>> Shares(const Context& c) override { return fake_->Shares(c); }
  Result<std::pair<std::vector<phone::DriveEntry>, bool>> List(const Context& c, const std::string& s,
                                                               const std::string& p) override {
    return fake_->List(c, s, p);
  }
  Result<phone::DriveEntry> Stat(const Context& c, const std::string& s, const std::string& p) override {
    return fake_->Stat(c, s, p);
  }
  Result<phone::DriveBlocks> BlockHashes(const Context& c, const std::string& s, const std::string& p) override {
    return fake_->BlockHashes(c, s, p);
  }
  Result<phone::RelayStream> Read(const Context& c, const std::string& s, const std::string& p, int64_t off,
                                  int64_t len, const std::optional<phone::DriveVersion>& base) override {
    return fake_->Read(c, s, p, off, len, base);
  }
  Result<std::optional<phone::DriveVersion>> Create(const Context& c, const std::string& s, const std::string& f,
                                                    const std::string& n, phone::BodyStream b) override {
    return fake_->Create(c, s, f, n, std::move(b));
  }
  Result<std::optional<phone::DriveVersion>> Write(const Context& c, const std::string& s, const std::string& f,
                                                   const std::string& n, phone::BodyStream b,
                                                   const std::optional<phone::DriveVersion>& base) override {
    return fake_->Write(c, s, f, n, std::move(b), base);
  }
  Result<std::optional<phone::DriveVersion>> Patch(const Context& c, const std::string& s, const std::string& f,
                                                   const std::string& n, int64_t size, phone::BodyStream d,
                                                   const std::optional<phone::DriveVersion>& base) override {
    return fake_->Patch(c, s, f, n, size, std::move(d), base);
  }
  Error Mkdir(const Context& c, const std::string& s, const std::string& f, const std::string& n) override {
    return fake_->Mkdir(c, s, f, n);
  }
  Error Rename(const Context& c, const std::string& s, const std::string& p, const std::string& n) override {
    // Asked before the fake is touched, here and in Delete and Move: a refused call must leave the
    // appliance unchanged, or comparing both sides afterwards would prove nothing.
    if (Error e = refusal()) return e;
    return fake_->Rename(c, s, p, n);
  }
  Error Delete(const Context& c, const std::string& s, const std::string& p, const std::string& k) override {
    if (Error e = refusal()) return e;
    return fake_->Delete(c, s, p, k);
  }
  Error Move(const Context& c, const std::string& s, const std::string& p, const std::string& ts,
             const std::string& tp, const std::string& k, bool move) override {
    if (Error e = refusal()) return e;
    return fake_->Move(c, s, p, ts, tp, k, move);
  }

 private:
  // Returns a copy taken under the lock, so the mutex is free again before the call goes on to the
  // fake.
  Error refusal() {
    std::lock_guard<std::mutex> l(mu_);
    return refusal_;
  }
  std::shared_ptr<FakeDrive> fake_;
  std::mutex mu_;
  Error refusal_;
};

// Each test gets a fresh drive served by this process. The provider talks to remoteSide, which
// forwards to fake; tests inspect and change the appliance through fake directly, and so see its
// state without going through the mount.
class MovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before a provider exists and before guard has a root, which is why
    // TearDown and MountGuard both check first.
    if (auto err = cfapi::Available())
      GTEST_SKIP() << "FUSE is not usable here, so moves are not tested: " << err.message();
    std::filesystem::create_directories(dir / "config");
    root = dir / "Quelt";
    cfapi::LayerOptions o;
    o.store = dir / "store";
    o.fetchTimeout = 5s;
    o.ackTimeout = 3s;
    // The options have to be in place before start() mounts the layer.
    cfapi::Configure(o);
    (void)fake->Mkdir(Context::Background(), "Docs", "", "folder");
    (void)fake->Mkdir(Context::Background(), "Docs", "", "empty");
    fake->Put("Docs", "folder/note.txt", "a note\n");
    // The contents differ by number, "data 0" to "data 5", so a file that has moved can be
    // recognised by its bytes.
    for (int i = 0; i < 6; ++i) fake->Put("Docs", "f" + std::to_string(i), "data " + std::to_string(i));
    fake->Put("Team", "plan.txt", "plan\n");
    start();
  }
  void TearDown() override {
    // Stopping and releasing the provider here matters because its callbacks use logMu, lines and
    // alerts. Those members are declared after provider and would otherwise be destroyed before
    // it.
    if (provider) provider->Stop();
    provider.reset();
  }
  // Separate from SetUp so that a test can stop the drive and bring it up again over the same
  // directories, as the restart test does.
  void start() {
    provider = Provider::New(root, remoteSide, [this](std::string_view m) {
      std::lock_guard<std::mutex> l(logMu);
      lines.emplace_back(m);
    });
    // Several expected lines, such as "nothing more to do" and "not forwarded", are written with
    // tracef, so the tests need verbose output.
    provider->SetVerbose(true);
    // The provider's clock is real time plus skew. A test can jump ahead by seconds without
    // sleeping, and the atomic lets it do so while the provider is running.
    provider->SetClock([this] { return Provider::Clock::now() + std::chrono::seconds(skew.load()); });
    provider->SetConflictAlert([this](const std::string& edited, const std::string& copy) {
      std::lock_guard<std::mutex> l(logMu);
      alerts.push_back(edited + " -> " + copy);
    });
    // Set before Start, so that a mount left behind by a start that fails halfway is still ended
    // by the guard.
    guard.root = root;
    auto err = provider->Start(Context::Background());
    ASSERT_FALSE(err) << err.message();
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> l(logMu);
    for (auto& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string log() {
    std::lock_guard<std::mutex> l(logMu);
    std::string out;
    for (auto& line : lines) out += line + "\n";
    return out;
  }
  // Reads from the fake, not the mount. A missing path comes back as "<this file is not on the
  // share>" and a folder as "<dir>", so one string comparison covers content, absence and kind.
  std::string remote(const std::string& share, const std::string& path) {
    return testing::remoteBytes(*fake, share, path);
  }
  std::vector<std::string> names(const std::string& share, const std::string& folder) {
    auto [list, err] = fake->List(Context::Background(), share, folder);
    std::vector<std::string> out;
    for (auto& e : list.first) out.push_back(e.Name);
    // Sorted so that expected lists don't depend on the order in which the fake returns entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  struct MountGuard {
    std::string root;
    ~MountGuard() {
      if (!root.empty()) (void)cfapi::Unmount(root);
    }
  };

  // Declared first and so destroyed last: the guard below has unmounted the root by the time the
  // directory holding it is removed.
  testutil::TempDir dir;
  // These three point the home, config and data folders into the temporary directory, so state the
  // drive keeps there doesn't mix with the user's own.
  testutil::ScopedEnv home{"HOME", dir / "home"};
  testutil::ScopedEnv config{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv data{"XDG_DATA_HOME", dir / "data"};
  std::string root;
  MountGuard guard;
  std::shared_ptr<FakeDrive> fake = std::make_shared<FakeDrive>(std::vector<std::string>{"Docs", "Team"});
  std::shared_ptr<Refusing> remoteSide = std::make_shared<Refusing>(fake);
  std::shared_ptr<Provider> provider;
  std::atomic<int64_t> skew{0};
  std::mutex logMu;
  std::vector<std::string> lines, alerts;
};

TEST_F(MovesTest, DeletesRenamesAndMovesReachTheAppliance) {
  ASSERT_EQ(sh("ls " + q(at("Docs")) + " " + q(at("Docs/folder")) + " " + q(at("Team"))).exitCode, 0);
  struct Step {
    std::string cmd;
    // share and gone name the path that must vanish, share2 and arrived the one that must appear.
    // A delete leaves arrived empty, which skips the checks on the target.
    std::string share, gone, share2, arrived, bytes;
  } steps[] = {
      {"rm " + q(at("Docs/f0")), "Docs", "f0", "", "", ""},
      {"mv " + q(at("Docs/f1")) + " " + q(at("Docs/g1")), "Docs", "f1", "Docs", "g1", "data 1"},
      {"mv " + q(at("Docs/f2")) + " " + q(at("Docs/folder/f2")), "Docs", "f2", "Docs", "folder/f2", "data 2"},
      {"mv " + q(at("Docs/f3")) + " " + q(at("Team/f3")), "Docs", "f3", "Team", "f3", "data 3"},
      {"mv " + q(at("Docs/empty")) + " " + q(at("Docs/folder/moved")), "Docs", "empty", "Docs", "folder/moved",
       "<dir>"},
      {"rmdir " + q(at("Docs/folder/moved")), "Docs", "folder/moved", "", "", ""},
  };
  // The steps build on each other: the fifth creates folder/moved and the sixth removes it. Hence
  // a failed command ends the test at once.
  for (const auto& s : steps) {
    auto r = sh(s.cmd);
    ASSERT_EQ(r.exitCode, 0) << s.cmd << ": " << r.err << log();
    EXPECT_EQ(remote(s.share, s.gone), "<this file is not on the share>") << s.cmd;
    // The old name must be gone from the mount too, not just from the appliance.
    EXPECT_NE(sh("stat " + q(at(s.share + "/" + s.gone))).exitCode, 0) << s.cmd;
    if (s.arrived.empty()) continue;
    EXPECT_EQ(remote(s.share2, s.arrived), s.bytes) << s.cmd;
    // A folder can't be read with cat; its "<dir>" on the appliance is the whole check.
    if (s.bytes != "<dir>") {
      EXPECT_EQ(sh("cat " + q(at(s.share2 + "/" + s.arrived))).out, s.bytes) << s.cmd;
    }
  }
  // A folder with its contents: each delete goes first, then the folder.
  auto rm = sh("rm -r " + q(at("Docs/folder")));
  ASSERT_EQ(rm.exitCode, 0) << rm.err << log();
  EXPECT_EQ(remote("Docs", "folder"), "<this file is not on the share>");
  // f0 was deleted, f1 became g1, f2 went into the folder and was deleted with it, f3 is in Team,
  // and empty was moved and then removed. That leaves f4, f5 and g1.
  EXPECT_EQ(names("Docs", ""), (std::vector<std::string>{"f4", "f5", "g1"}));
  EXPECT_TRUE(logged("drive: deleted Docs/folder/note.txt")) << log();
  EXPECT_TRUE(logged("drive: moved Docs/f3 to Team/f3")) << log();
}

TEST_F(MovesTest, AFolderRenamedUnderAPendingUploadTakesItAlong) {
  ASSERT_EQ(sh("cat " + q(at("Docs/folder/note.txt"))).out, "a note\n");
  // Renamed inside its settle time: the edit goes up under the new name.
  auto r = sh("printf edited > " + q(at("Docs/folder/note.txt")) + " && mv " + q(at("Docs/folder")) + " " +
              q(at("Docs/renamed")));
  ASSERT_EQ(r.exitCode, 0) << r.err << log();
  // No waiting here: mv returns only once the appliance has answered the rename. The upload runs
  // later on its own, so the next check polls for it.
  EXPECT_EQ(remote("Docs", "folder"), "<this file is not on the share>");
  EXPECT_TRUE(eventually([&] { return remote("Docs", "renamed/note.txt") == "edited"; }, 15s)) << log();
  // The full list also proves that the late upload didn't bring back a "folder" under the old
  // name.
  EXPECT_EQ(names("Docs", ""), (std::vector<std::string>{"empty", "f0", "f1", "f2", "f3", "f4", "f5", "renamed"}));
}

TEST_F(MovesTest, RefusalsLeaveBothSidesAsTheyWere) {
  ASSERT_EQ(sh("ls " + q(at("Docs")) + " " + q(at("Team"))).exitCode, 0);
  struct Case {
    std::string what;
    Error failure;  // the appliance's answer, if it refuses
    // errText is what the shell command prints, so it checks the whole way from the appliance's
    // error through statusFor to the errno the program sees. No space and not empty both surface
    // as a plain input/output error.
    std::string cmd, errText;
  } cases[] = {
      {"a share", {}, "rmdir " + q(at("Team")), "Permission denied"},
      {"a share renamed", {}, "mv " + q(at("Team")) + " " + q(at("Docs/Team")), "Permission denied"},
      {"onto the root", {}, "mv " + q(at("Docs/f0")) + " " + q(at("f0")), "Permission denied"},
      {"denied", phone::ErrDriveDenied, "rm " + q(at("Docs/f0")), "Permission denied"},
      {"unavailable", phone::ErrDriveUnavailable, "mv " + q(at("Docs/f0")) + " " + q(at("Docs/g0")),
       "Network is unreachable"},
      {"full", phone::ErrDriveNoSpace, "mv " + q(at("Docs/f0")) + " " + q(at("Team/f0")), "Input/output error"},
      {"not empty", phone::ErrDriveNotEmpty, "rmdir " + q(at("Docs/empty")), "Input/output error"},
  };
  for (const auto& c : cases) {
    // Set around this one command only. For the first three cases it is empty, so the refusal must
    // come from this side and not from the appliance.
    remoteSide->refuse(c.failure);
    auto r = sh(c.cmd);
    remoteSide->refuse({});
    // Expectations rather than assertions, so one failing case doesn't hide the ones after it.
    EXPECT_NE(r.exitCode, 0) << c.what;
    EXPECT_NE(r.err.find(c.errText), std::string::npos) << c.what << ": " << r.err;
  }
  EXPECT_EQ(names("Docs", ""), (std::vector<std::string>{"empty", "f0", "f1", "f2", "f3", "f4", "f5", "folder"}));
  // The "full" case aimed f0 at Team; a list of just plan.txt shows that no partial copy was left
  // there.
  EXPECT_EQ(names("Team", ""), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(sh("ls " + q(at("Docs"))).out, "empty\nf0\nf1\nf2\nf3\nf4\nf5\nfolder\n");
  // f0 has no newline at its end, so the two outputs run together as "data 0plan".
  EXPECT_EQ(sh("cat " + q(at("Docs/f0")) + " " + q(at("Team/plan.txt"))).out, "data 0plan\n");
  // The layer keeps shares and the root to itself; the provider refuses
  // them too, should they ever reach it.
  ProviderProbe::remove(*provider, Location{"Team", ""}, "dir");
  // Here the source is a share, in the next call the target is one; each must be caught by the
  // same check in renameEntry.
  ProviderProbe::rename(*provider, Location{"Team", ""}, at("Docs/Team"), "dir");
  ProviderProbe::rename(*provider, Location{"Docs", "f0"}, at("Team"));
  EXPECT_EQ(names("Team", ""), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(remote("Docs", "f0"), "data 0");
  EXPECT_TRUE(logged("drive: refusing to delete the share folder Team")) << log();
  EXPECT_TRUE(logged("drive: refusing to rename Team: shares are not folders")) << log();
  EXPECT_TRUE(logged("drive: refusing to rename Docs/f0: shares are not folders")) << log();
}

TEST_F(MovesTest, TheDesktopTrashDeletes) {
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  // A file manager's trash lives in the home folder, on another file system:
  // the move arrives as a copy here and a delete in the drive.
  std::string trash = dir / "data/Trash/files";
  // Made beforehand because mv doesn't create missing parent folders.
  std::filesystem::create_directories(trash);
  auto mv = sh("mv " + q(at("Docs/f4")) + " " + q(trash + "/f4"));
  ASSERT_EQ(mv.exitCode, 0) << mv.err << log();
  EXPECT_EQ(remote("Docs", "f4"), "<this file is not on the share>");
  EXPECT_EQ(sh("cat " + q(trash + "/f4")).out, "data 4");
  // And back out of the trash: a new local file, not a placeholder yet.
  auto back = sh("mv " + q(trash + "/f4") + " " + q(at("Docs/f4")));
  ASSERT_EQ(back.exitCode, 0) << back.err;
  // Only the local content is checked; the upload of the returned file isn't awaited.
  EXPECT_EQ(sh("cat " + q(at("Docs/f4"))).out, "data 4");

  // A trash folder at the root of the drive, and a Recycle Bin outside it.
  ProviderProbe::rename(*provider, Location{"Docs", "f5"}, at(".Trash-1000/files/f5"));
  // The target lies inside the drive and can be located, so only inLocalTrash can have turned this
  // move into a delete.
  EXPECT_EQ(remote("Docs", "f5"), "<this file is not on the share>");
  ProviderProbe::rename(*provider, Location{"Docs", "f3"}, "/media/disk/$Recycle.Bin/f3");
  // Here Locate fails on a path outside the drive, and inRecycleBin has to recognise it before the
  // refusal for leaving the drive applies.
  EXPECT_EQ(remote("Docs", "f3"), "<this file is not on the share>");
  EXPECT_TRUE(logged("drive: Docs/f5 is going to the Recycle Bin; deleting it on the appliance")) << log();
  // A share is not recycled, and nothing moves out of the drive otherwise.
  ProviderProbe::rename(*provider, Location{"Team", ""}, at(".Trash-1000/files/Team"), "dir");
  ProviderProbe::rename(*provider, Location{"Docs", "f2"}, dir / "elsewhere/f2");
  // A share bound for the trash falls through to the refusal: renameEntry never calls removeRemote
  // for a share or for the root.
  EXPECT_EQ(names("Team", ""), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(remote("Docs", "f2"), "data 2");
  EXPECT_TRUE(logged("drive: refusing to move Docs/f2 out of the drive; copy it instead")) << log();
}

TEST_F(MovesTest, ASecondDeleteSoonAfterIsQuiet) {
  Location f0{"Docs", "f0"};
  EXPECT_EQ(ProviderProbe::removeRemote(*provider, f0), cfapi::kStatusSuccess);
  // The fake now answers not found, but removed_ still holds the mark from the first call, so the
  // quiet line is logged and the status is success again.
  EXPECT_EQ(ProviderProbe::removeRemote(*provider, f0), cfapi::kStatusSuccess);
  EXPECT_TRUE(logged("drive: Docs/f0 was deleted on the appliance a moment ago; nothing more to do")) << log();
  EXPECT_FALSE(logged("already gone")) << log();
  // Eleven seconds on, the mark has lapsed. The second call didn't renew it, so this third one is
  // taken for a file removed elsewhere.
  skew = 11;
  EXPECT_EQ(ProviderProbe::removeRemote(*provider, f0), cfapi::kStatusSuccess);
  EXPECT_TRUE(logged("drive: Docs/f0 was already gone from the appliance; removing it here")) << log();
}

TEST_F(MovesTest, SavesThroughScratchNamesAreNotForwarded) {
  ASSERT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");
  // Taken before the save, to be compared with the version the provider remembers when the
  // document is moved aside.
  auto [before, serr] = fake->Stat(Context::Background(), "Docs", "f1");
  ASSERT_FALSE(serr);
  // Word moves the document aside, writes the new one, and drops the old.
  auto save = sh("mv " + q(at("Docs/f1")) + " " + q(at("Docs/~WRL0001.tmp")) + " && printf new > " +
                 q(at("Docs/f1")) + " && rm " + q(at("Docs/~WRL0001.tmp")));
  // Of the three commands neither the mv nor the rm may reach the appliance: one has a scratch
  // target, the other deletes a scratch file. Forwarding the mv would take f1 away there.
  ASSERT_EQ(save.exitCode, 0) << save.err << log();
  EXPECT_EQ(names("Docs", ""), (std::vector<std::string>{"empty", "f0", "f1", "f2", "f3", "f4", "f5", "folder"}));
  // Still the old text, because the new file hasn't gone up yet at this point.
  EXPECT_EQ(remote("Docs", "f1"), "data 1");
  auto [held, found] = provider->replacedVersion(Location{"Docs", "f1"});
  ASSERT_TRUE(found) << log();
  // The new f1 is a different local file; this remembered version is what still ties it to the one
  // on the appliance.
  EXPECT_EQ(held.Version, before.Version);
  EXPECT_TRUE(logged("drive: Docs/f1 -> Docs/~WRL0001.tmp is an application saving; not forwarded")) << log();
}

// This machine edited f1 while the appliance's f1 moved on.
class KeepBothTest : public MovesTest {
 protected:
  // Edits the local file and returns it open with its stamp.
  std::pair<cfapi::LocalFile, LocalStamp> editLocally(const std::string& text) {
    // The text is an argument to %s, so a percent sign or backslash in it is written as it stands.
    auto w = sh("printf %s " + q(text) + " > " + q(at("Docs/f1")));
    EXPECT_EQ(w.exitCode, 0) << w.err;
    auto [f, err] = cfapi::HandleFor(at("Docs/f1"), false);
    EXPECT_FALSE(err) << err.message();
    // The stamp is read from the open descriptor, so it describes the very file being returned,
    // after the child has finished writing.
    auto [st, serr] = StatFd(f.fd(), at("Docs/f1"));
    EXPECT_FALSE(serr) << serr.message();
    return {std::move(f), stampOf(st)};
  }
  // With nothing pending the test is marked failed and an empty record comes back, so callers can
  // go on without reading an empty optional.
  conflictCopy pending(const Location& at, const LocalStamp& stamp) {
    auto p = provider->conflicts().pending(at, stamp);
    EXPECT_TRUE(p) << describe(at) << " has no conflict pending";
    return p ? *p : conflictCopy{};
  }
  // The record as if nothing had touched the file for three minutes.
  void age(const Location& at, const LocalStamp& stamp) {
    auto p = pending(at, stamp);
    // Rewrites the same copy and current version with a time 180 s back, past the two minutes a
    // file must lie untouched. It uses the system clock, so skew plays no part.
    provider->conflicts().record(at, stamp, p.copy, p.current, std::chrono::system_clock::now() - 180s);
  }
  // Returns the first name in Docs that carries the marker of a conflict copy, or an empty string
  // when there is none.
  std::string copyName() {
    for (auto& n : names("Docs", "")) {
      if (n.find("(conflitto ") != std::string::npos) return n;
    }
    return "";
  }
};

TEST_F(KeepBothTest, BothEditsAreKeptAndTheLocalFileFollowsTheAppliance) {
  ASSERT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");
  auto [f, stamp] = editLocally("this machine edited");
  // Put after the local edit, so both sides have moved on from "data 1" and neither text can
  // simply replace the other.
  fake->Put("Docs", "f1", "another machine edited");
  Location f1{"Docs", "f1"};
  // The conflict carries no version, so keepBoth has to ask the appliance what it holds now. The
  // open file is handed over and must not be used here again.
  Error err = provider->keepBoth(Context::Background(), f1, std::move(f), stamp, phone::DriveConflict(std::nullopt));
  // Saved a moment ago, the file may still be in the editor's hands.
  ASSERT_TRUE(Is(err, ErrNotRestored)) << err.message() << "\n" << log();
  EXPECT_NE(err.message().find("Docs/f1 was in use moments ago (another 2m0s untouched first)"), std::string::npos)
      << err.message();
  // The copy is already saved at this stage, but the local file must keep its own text until it is
  // replaced in a later attempt.
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "this machine edited");
  age(f1, stamp);
  // Called directly with what the record holds, so the test doesn't have to wait for a retry.
  err = provider->restoreAfterConflict(f1, stamp, pending(f1, stamp).copy, pending(f1, stamp).current);
  ASSERT_FALSE(err) << err.message() << "\n" << log();
  std::string copy = copyName();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.rfind("f1 (conflitto " + machineName() + " ", 0), 0u) << copy;
  EXPECT_EQ(remote("Docs", copy), "this machine edited");
  EXPECT_EQ(remote("Docs", "f1"), "another machine edited");
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "another machine edited") << log();
  // Polled because the copy was made on the appliance and reaches the mount only when the folder
  // is listed anew.
  EXPECT_TRUE(eventually([&] { return sh("cat " + q(at("Docs/" + copy))).out == "this machine edited"; }))
      << "the copy does not show up here";
  {
    std::lock_guard<std::mutex> l(logMu);
    // Comparing the whole vector shows that saving the copy and the later restore raised one alert
    // between them, not two.
    EXPECT_EQ(alerts, (std::vector<std::string>{"Docs/f1 -> Docs/" + copy}));
  }
  // Once the file has been restored the conflict is settled, and its record must not linger.
  EXPECT_TRUE(provider->conflicts().all().empty());
}

TEST_F(KeepBothTest, ARemovedFileStaysInSyncAsItIs) {
  ASSERT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");
  auto [f, stamp] = editLocally("kept");
  // Deleted behind the provider's back, straight on the fake, as if another machine had done it.
  ASSERT_FALSE(fake->Delete(Context::Background(), "Docs", "f1", "file"));
  Location f1{"Docs", "f1"};
  Error err = provider->keepBoth(Context::Background(), f1, std::move(f), stamp, phone::DriveConflict(std::nullopt));
  ASSERT_TRUE(Is(err, ErrNotRestored)) << err.message() << "\n" << log();
  age(f1, stamp);
  // No current version means there is nothing on the appliance to restore from, so the local bytes
  // have to stay as they are.
  err = provider->restoreAfterConflict(f1, stamp, pending(f1, stamp).copy, std::nullopt);
  ASSERT_FALSE(err) << err.message() << "\n" << log();
  EXPECT_EQ(remote("Docs", copyName()), "kept");
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "kept");
  auto [h, herr] = cfapi::HandleFor(at("Docs/f1"), false);
  ASSERT_FALSE(herr);
  auto [info, ierr] = cfapi::GetPlaceholderInfo(h);
  ASSERT_FALSE(ierr);
  // In sync although the appliance has no f1: the edit is already kept as the copy. The identity
  // "unknown" stands in for a version that doesn't exist.
  EXPECT_TRUE(info.inSync);
  EXPECT_EQ(info.identity, "unknown");
  EXPECT_TRUE(logged("drive: Docs/f1 was removed from the appliance while it was edited here")) << log();
}

TEST_F(KeepBothTest, AFileStillInUseWaitsAndTheBookOutlivesARestart) {
  ASSERT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");
  auto [f, stamp] = editLocally("mine");
  fake->Put("Docs", "f1", "theirs");
  Location f1{"Docs", "f1"};
  Error err;
  {
    // Another program has the file open: the copy is saved, the file stays.
    testutil::Process editor({"sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", at("Docs/f1")});
    ASSERT_TRUE(editor.WaitForLine("ready", 10s));
    std::vector<std::string> held{"sleep[" + std::to_string(editor.pid()) + "]"};
    // Polled because "ready" is printed before the exec: for a moment the holder is still sh, not
    // sleep.
    ASSERT_TRUE(eventually([&] { return holdersOf(at("Docs/f1")) == held; }));
    err = provider->keepBoth(Context::Background(), f1, std::move(f), stamp, phone::DriveConflict(std::nullopt));
    ASSERT_TRUE(Is(err, ErrNotRestored)) << err.message();
    // Takes away the recent-use reason, so the refusal that follows can only come from the open
    // descriptor.
    age(f1, stamp);
    err = provider->restoreAfterConflict(f1, stamp, pending(f1, stamp).copy, pending(f1, stamp).current);
    ASSERT_TRUE(Is(err, ErrNotRestored)) << err.message();
    EXPECT_NE(err.message().find("Docs/f1 is still open (held by sleep[" + std::to_string(editor.pid()) + "])"),
              std::string::npos)
        << err.message();
  }
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "mine");
  EXPECT_EQ(remote("Docs", copyName()), "mine");
  // From here on this local hides the fixture's pending(). It keeps the record as it was before
  // the restart, for comparison afterwards.
  auto pending = provider->conflicts().pending(f1, stamp);
  ASSERT_TRUE(pending);

  // Touched moments ago: it waits out the rest of two minutes.
  provider->conflicts().touch(f1);
  // touch reset the time that age had moved back, so nearly the full two minutes remain and the
  // message rounds to 2m0s.
  err = provider->restoreAfterConflict(f1, stamp, pending->copy, pending->current);
  ASSERT_TRUE(Is(err, ErrNotRestored)) << err.message();
  EXPECT_NE(err.message().find("Docs/f1 was in use moments ago (another 2m0s untouched first)"), std::string::npos)
      << err.message();
  // A Word lock beside it: still open in an editor.
  ASSERT_EQ(sh("printf x > " + q(at("Docs/~$f1"))).exitCode, 0);
  err = provider->restoreAfterConflict(f1, stamp, pending->copy, pending->current);
  // The file was also touched moments ago, yet the message names the editor: the lock is reported
  // ahead of the waiting time.
  EXPECT_NE(err.message().find("Docs/f1 is still open in an editor"), std::string::npos) << err.message();
  ASSERT_EQ(sh("rm " + q(at("Docs/~$f1"))).exitCode, 0);

  // Restarted, the client finds the conflict again.
  provider->Stop();
  provider.reset();
  (void)cfapi::Unmount(root);
  start();
  // Found under the stamp taken before the restart, so both the record and the file's stamp must
  // have come through the remount unchanged.
  auto again = provider->conflicts().pending(f1, stamp);
  ASSERT_TRUE(again) << log();
  EXPECT_EQ(again->copy, pending->copy);
  EXPECT_EQ(again->current, pending->current);
  // Edited again: the record goes and the new edit goes on its own.
  ASSERT_EQ(sh("printf more >> " + q(at("Docs/f1"))).exitCode, 0);
  // The append changed the file, so the old stamp no longer fits. Restoring now would overwrite
  // text that no copy holds.
  err = provider->restoreAfterConflict(f1, stamp, again->copy, again->current);
  EXPECT_EQ(err.message(), "Docs/f1 was edited again after its copy was saved as " + describe(again->copy) +
                               "; the new edit goes on its own");
  EXPECT_TRUE(provider->conflicts().all().empty());
  // "mine" plus the appended "more": the newer edit was left alone.
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "minemore");
}

TEST_F(KeepBothTest, FailuresWrapTheConflict) {
  ASSERT_EQ(sh("cat " + q(at("Docs/f1"))).out, "data 1");
  auto [f, stamp] = editLocally("mine");
  Error conflict = phone::DriveConflict(std::nullopt);
  // Set on the fake itself rather than through refuse(), which covers only deletes, renames and
  // moves and would let the query pass.
  fake->SetFailure(phone::ErrDriveUnavailable);
  Error err = provider->keepBoth(Context::Background(), Location{"Docs", "f1"}, std::move(f), stamp, conflict);
  fake->SetFailure({});
  // The outer error still matches the conflict, so a caller testing for one recognises it although
  // the failure came from the connection.
  EXPECT_TRUE(Is(err, phone::ErrDriveConflict));
  EXPECT_EQ(err.message(), conflict.message() + ", and what the appliance holds now could not be asked: " +
                               phone::ErrDriveUnavailable.message());
  EXPECT_EQ(sh("cat " + q(at("Docs/f1"))).out, "mine");
  // No copy was saved, so there must be no record claiming one.
  EXPECT_TRUE(provider->conflicts().all().empty());
}

}  // namespace
}  // namespace quelt::drive
