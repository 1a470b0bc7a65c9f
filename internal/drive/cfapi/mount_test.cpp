// The layer mounted for real under the test's folder, with a provider that
// serves a local folder. Everything that touches the mount runs in child
// processes (or, for the own-thread rule, one dedicated thread), with time
// limits, and every test ends its mount whatever happens.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/cfapi/testprovider.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive::cfapi {
namespace {

using namespace std::chrono_literals;
using testing::FolderProvider;
using testutil::ProcessResult;


// 20 * 1048576 is 20971520 bytes, or exactly 5120 blocks of 4 KiB. The size has to stay well above
// the 8 MiB a single read is widened to, or the test of ranged reads could not find the file
// partly on disk.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBigSize = 20 * kMiB;

// The bytes of the big test file: easy to check at any offset.
std::string pattern(int64_t offset, int64_t length) {
  // Each byte depends on its absolute offset alone, so pattern(a, n) equals the n bytes at a in
  // pattern(0, kBigSize). That lets a test answer a fetch for any range without reading the file.
  // Offset 0 gives 0; offset 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
  std::string s(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    uint64_t x = static_cast<uint64_t>(offset + i);
    s[static_cast<size_t>(i)] = static_cast<char>((x * 2654435761ULL) >> 13);
  }
  return s;
}

ProcessResult sh(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
  // The shell is a child process, so a command that blocks on the mount blocks there and not in
  // the process that serves it. The exit code of a pipe is that of its last command.
  return testutil::Run({"sh", "-c", cmd}, {}, limit);
}

// Single quotes keep the shell from expanding anything in s. The string must not hold a single
// quote itself, which would end the quoting early; the paths built here have none.
std::string q(const std::string& s) { return "'" + s + "'"; }

// A run killed outright (a sanitizer's abort) cannot end its mounts: the
// next run clears the dead ones left under the temporary folder, so they do
// not pile up.
class ClearDeadMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    // Each line of mountinfo starts with mount id, parent id, device, root within the file system
    // and mount point, so the fifth word is the path wanted.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string id, parent, devs, rootField, point;
      ls >> id >> parent >> devs >> rootField >> point;
      // The type follows a lone hyphen that ends a list of optional fields of varying length, so
      // it is searched for as text and not read by position. The prefix keeps mounts outside the
      // tests' own folders untouched.
      if (line.find(" - fuse.quelt ") == std::string::npos || point.rfind(tmp + "/quelt-test-", 0) != 0) continue;
      struct statfs sf {};
      // ENOTCONN is what the kernel answers for a FUSE mount whose serving process is gone. A
      // mount that another running test still serves answers statfs and is left alone.
      if (::statfs(point.c_str(), &sf) != 0 && errno == ENOTCONN) (void)Unmount(point);
    }
  }
};
// Registration happens while static objects are initialized, before any test runs. googletest
// takes ownership of the environment and deletes it, so it must not be deleted here.
const auto* const kClearDeadMounts = ::testing::AddGlobalTestEnvironment(new ClearDeadMounts);

// Ends the mount whatever happens to the test.
struct MountGuard {
  std::string root;
  // The result is dropped because the test or TearDown may have unmounted the root already. An
  // empty root means SetUp never got as far as choosing a mount to end.
  ~MountGuard() {
    if (!root.empty()) (void)Unmount(root);
  }
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, but googletest still calls TearDown. The paths are then
    // empty and provider is null, which is why the clean-up checks root first.
    if (auto err = Available()) GTEST_SKIP() << "FUSE is not usable here, so the mount is not tested: " << err.message();
    remote = dir / "remote";
    root = dir / "Quelt";
    store = dir / "store";
    std::filesystem::create_directories(remote + "/Docs/sub");
    std::filesystem::create_directories(remote + "/Projects");
    testutil::WriteFile(remote + "/Docs/small.txt", "hello\n");
    testutil::WriteFile(remote + "/Docs/sub/note.txt", "a note\n");
    testutil::WriteFile(remote + "/Docs/ro.txt", "read only\n");
    ::chmod((remote + "/Docs/ro.txt").c_str(), 0444);
    testutil::WriteFile(remote + "/Docs/big.bin", pattern(0, kBigSize));
    for (int i = 0; i < 8; ++i) testutil::WriteFile(remote + "/Docs/f" + std::to_string(i), "data " + std::to_string(i));
    // The layer is configured before the provider starts. The 3 s limits are what the timing
    // checks below lean on: an answer within 1 s cannot have come from waiting for a time-out, and
    // a time-out has to take about 3 s.
    LayerOptions o;
    o.store = store;
    o.fetchTimeout = 3s;
    o.ackTimeout = 3s;
    Configure(o);
    // Set before Start, so that a start that fails halfway still has its mount ended.
    guard.root = root;
    provider = std::make_unique<FolderProvider>(remote, root, FolderProvider::Options{});
    auto err = provider->Start();
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    // The provider goes first, while the mount it serves still exists; the root is unmounted after
    // that.
    provider.reset();
    if (!root.empty()) (void)Unmount(root);
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }
  std::string state(const std::string& rel) {
    // The attribute is read by a separate probe process, not by this one, which serves the mount.
    auto r = testutil::Run({DRIVE_PROBE, "xattr", at(rel), "user.quelt.state"}, {}, 10s);
    // Drops the newline the probe ends its output with. A failure comes back as text starting with
    // "error: ", so a comparison with an expected state fails and shows the reason.
    return r.exitCode == 0 ? r.out.substr(0, r.out.size() - 1) : "error: " + r.err;
  }

  // The order of the members matters. They are destroyed from last to first: the provider, then
  // the guard, which unmounts, and the folder that holds the mount point last.
  testutil::TempDir dir;
  std::string remote, root, store;
  MountGuard guard;
  std::unique_ptr<FolderProvider> provider;
};

// Follows a file from listing to stat to first read, with the provider's fetch count showing at
// which step data is asked for. The checks depend on their order: the count must still be 0 after
// the stat and reach 1 with the first cat.
TEST_F(MountTest, BrowsesStatsAndReadsOnDemand) {
  auto ls = sh("ls " + q(root));
  EXPECT_EQ(ls.out, "Docs\nProjects\n") << ls.err;
  ls = sh("ls " + q(at("Docs")));
  EXPECT_EQ(ls.out, "big.bin\nf0\nf1\nf2\nf3\nf4\nf5\nf6\nf7\nro.txt\nsmall.txt\nsub\n") << ls.err;

  auto st = sh("stat -c '%s %Y %A' " + q(at("Docs/big.bin")) + " " + q(at("Docs/ro.txt")));
  auto rst = sh("stat -c '%s %Y' " + q(remote + "/Docs/big.bin"));
  ASSERT_EQ(st.exitCode, 0) << st.err;
  // The first line of st is for big.bin. Size and time must equal those of the provider's file,
  // and the mode is appended to the expected text because the remote stat prints none.
  EXPECT_EQ(st.out.substr(0, st.out.find('\n')), rst.out.substr(0, rst.out.size() - 1) + " -rw-r--r--");
  EXPECT_NE(st.out.find("-r--r--r--"), std::string::npos) << st.out;
  EXPECT_EQ(state("Docs/big.bin"), "placeholder in-sync partial");
  EXPECT_EQ(provider->count(CallbackType::FetchData), 0) << "a stat or a listing fetched data";

  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
  // Two reads, one fetch: the second cat is answered from the stored file.
  EXPECT_EQ(provider->count(CallbackType::FetchData), 1) << "a hydrated file was fetched again";
  EXPECT_EQ(state("Docs/small.txt"), "placeholder in-sync");

  // The root is the shares: nothing is made or removed there.
  EXPECT_NE(sh("mkdir " + q(at("new"))).exitCode, 0);
  EXPECT_EQ(sh("stat -c %a " + q(root)).out, "555\n");
  // Read-only is enforced even for root.
  auto w = sh("echo x >> " + q(at("Docs/ro.txt")));
  EXPECT_NE(w.exitCode, 0);
  EXPECT_NE(w.err.find("Permission denied"), std::string::npos) << w.err;
}

TEST_F(MountTest, RangedReadsFetchWidenedPartsOnce) {
  // Block 1000 of 4096 bytes starts at offset 4096000, and two blocks make 8192 bytes. The exit
  // code is md5sum's, so a failed read shows in the hash and not in the code.
  auto dd = sh("dd if=" + q(at("Docs/big.bin")) + " bs=4096 skip=1000 count=2 status=none | od -An -tx1 | md5sum");
  auto want = sh("dd if=" + q(remote + "/Docs/big.bin") + " bs=4096 skip=1000 count=2 status=none | od -An -tx1 | md5sum");
  ASSERT_EQ(dd.exitCode, 0) << dd.err;
  EXPECT_EQ(dd.out, want.out);
  FolderProvider::Event first = provider->first(CallbackType::FetchData);
  EXPECT_EQ(first.offset, 4096000);
  // The read of 8192 bytes becomes a fetch of 8388608, from 4096000 to 12484608. That end is still
  // inside the 20971520 bytes of the file, so nothing is cut off.
  EXPECT_EQ(first.length, 8 * kMiB) << "the fetch was not widened to 8 MiB";
  EXPECT_EQ(state("Docs/big.bin"), "placeholder in-sync partial partially-on-disk");

  // Near the end the widening stops at the end of the file.
  sh("dd if=" + q(at("Docs/big.bin")) + " bs=1M skip=19 count=1 status=none >/dev/null");
  // Then the whole file: right bytes, and no byte fetched twice.
  auto cmp = sh("cmp " + q(at("Docs/big.bin")) + " " + q(remote + "/Docs/big.bin"));
  EXPECT_EQ(cmp.exitCode, 0) << cmp.out << cmp.err;
  // The comparison has shown that every byte arrived. A total equal to the file's size then means
  // that none was asked for twice, although the two ranged reads had already fetched parts of it.
  EXPECT_EQ(provider->bytesFetched(), kBigSize);
  EXPECT_EQ(state("Docs/big.bin"), "placeholder in-sync");

  // The stored file is whole now: data from start to end.
  int fd = ::open((store + "/root/Docs/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // This looks at the file in the store and not through the mount. The end of a file counts as a
  // hole, so a first hole at kBigSize means there is none before it.
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), kBigSize);
  ::close(fd);
}

TEST_F(MountTest, ConcurrentReadersAndMmapShareOneFetch) {
  std::string cmd;
  // The trailing & starts all eight readers side by side. If each fetched for itself, the provider
  // would count 160 MiB and not 20.
  for (int i = 0; i < 8; ++i) cmd += "cmp " + q(at("Docs/big.bin")) + " " + q(remote + "/Docs/big.bin") + " & ";
  cmd += "wait";
  auto r = sh(cmd, 60s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(provider->bytesFetched(), kBigSize) << "concurrent readers fetched the same bytes more than once";

  // Mapped pages reach the file system by another route than read calls. The probe hashes the
  // mapped file, and the result must match its hash of the provider's own copy.
  auto mm = testutil::Run({DRIVE_PROBE, "mmap", at("Docs/sub/note.txt")}, {}, 20s);
  auto want = testutil::Run({DRIVE_PROBE, "hash", remote + "/Docs/sub/note.txt"}, {}, 20s);
  EXPECT_EQ(mm.exitCode, 0) << mm.err;
  EXPECT_EQ(mm.out, want.out);
}

TEST_F(MountTest, WritesNotifyOnCloseAndFeedChanges) {
  auto r = sh("echo more >> " + q(at("Docs/small.txt")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Read from the store, so it shows what is really on disk. Had the write gone into the empty
  // placeholder without a fetch, the "hello" line would be missing.
  EXPECT_EQ(testutil::ReadFile(store + "/root/Docs/small.txt"), "hello\nmore\n")
      << "appending to a placeholder did not fetch it first";
  // The kernel reports the close after the shell has gone on, so the notification is waited for.
  // The count is cumulative: 1 here for the append, 2 below once the copy is closed too.
  ASSERT_TRUE(provider->waitFor(CallbackType::NotifyFileCloseCompletion, 1, 5s));
  EXPECT_EQ(state("Docs/small.txt"), "placeholder") << "a written file still claims to be in sync";

  r = sh("cp " + q(remote + "/Docs/f0") + " " + q(at("Docs/sub/copy")) + " && mkdir " + q(at("Docs/newdir")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(provider->waitFor(CallbackType::NotifyFileCloseCompletion, 2, 5s));
  bool closedCopy = false;
  for (const auto& e : provider->events()) {
    if (e.type == CallbackType::NotifyFileCloseCompletion && e.path == at("Docs/sub/copy")) closedCopy = true;
  }
  EXPECT_TRUE(closedCopy);

  // Starts as true so that the check below proves ReadChanges has set it.
  bool overflow = true;
  auto [changes, err] = ReadChanges(provider->key(), 1s, overflow);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(overflow);
  std::vector<std::pair<ChangeAction, std::string>> seen;
  for (auto& c : changes) seen.emplace_back(c.action, c.path);
  // Looks for the pair anywhere in the list, so the order of the changes and extra entries, such
  // as several for one file, do not matter.
  auto has = [&](ChangeAction a, const std::string& p) {
    return std::find(seen.begin(), seen.end(), std::make_pair(a, p)) != seen.end();
  };
  EXPECT_TRUE(has(ChangeAction::Modified, at("Docs/small.txt")));
  EXPECT_TRUE(has(ChangeAction::Added, at("Docs/sub/copy")));
  EXPECT_TRUE(has(ChangeAction::Added, at("Docs/newdir")));
}

TEST_F(MountTest, DeletesAndRenamesWaitForTheProvider) {
  ASSERT_EQ(sh("ls " + q(at("Docs/sub"))).exitCode, 0);
  // Accepted: done, and the provider was told the full paths.
  EXPECT_EQ(sh("rm " + q(at("Docs/f0"))).exitCode, 0);
  EXPECT_EQ(sh("mv " + q(at("Docs/f1")) + " " + q(at("Docs/f1-renamed"))).exitCode, 0);
  EXPECT_EQ(sh("mv " + q(at("Docs/f2")) + " " + q(at("Docs/sub/f2"))).exitCode, 0);
  // Collected in the order the provider was asked and compared as a whole, so a missing, repeated
  // or misplaced question fails the test as surely as a wrong path.
  std::vector<std::string> told;
  for (const auto& e : provider->events()) {
    if (e.type == CallbackType::NotifyDelete) told.push_back("delete " + e.path);
    if (e.type == CallbackType::NotifyRename) told.push_back("rename " + e.path + " -> " + e.target);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"delete " + at("Docs/f0"),
                                            "rename " + at("Docs/f1") + " -> " + at("Docs/f1-renamed"),
                                            "rename " + at("Docs/f2") + " -> " + at("Docs/sub/f2")}));
  EXPECT_EQ(sh("ls " + q(at("Docs/sub"))).out, "f2\nnote.txt\n");

  // Refused: the application sees the provider's reason, the file stays.
  provider->deleteStatus = kStatusCloudFileAccessDenied;
  auto rm = sh("rm -f " + q(at("Docs/f3")));
  EXPECT_NE(rm.exitCode, 0);
  EXPECT_NE(rm.err.find("Permission denied"), std::string::npos) << rm.err;
  provider->renameStatus = kStatusCloudFileNetworkUnavailable;
  auto mv = sh("mv " + q(at("Docs/f4")) + " " + q(at("Docs/sub/f4")));
  EXPECT_NE(mv.exitCode, 0);
  EXPECT_NE(mv.err.find("Network is unreachable"), std::string::npos) << mv.err;
  // Both files are still placeholders without data here, so this also shows that a refusal leaves
  // them able to be fetched. Their contents have no newline and run together.
  EXPECT_EQ(sh("cat " + q(at("Docs/f3")) + " " + q(at("Docs/f4"))).out, "data 3data 4");

  // Files of the user's own (no record) are moved and removed without asking.
  int before = provider->count(CallbackType::NotifyRename) + provider->count(CallbackType::NotifyDelete);
  // The provider is still set to refuse deletes and renames at this point, so success alone shows
  // it was not asked; the counts confirm it.
  EXPECT_EQ(sh("echo x > " + q(at("Docs/mine")) + " && mv " + q(at("Docs/mine")) + " " + q(at("Docs/mine2")) +
               " && rm " + q(at("Docs/mine2")))
                .exitCode,
            0);
  EXPECT_EQ(provider->count(CallbackType::NotifyRename) + provider->count(CallbackType::NotifyDelete), before);
}

// Both cases put a new file in the placeholder's place by a rename. The layer has to carry the
// record over to the new file, or the provider would lose track of which remote file it stands
// for.
TEST_F(MountTest, SavingOverAPlaceholderKeepsItsIdentity) {
  struct Case {
    const char* name;
    std::string cmd;
    std::string content;
  };
  std::vector<Case> cases = {
      {"sed -i", "sed -i s/data/edited/ " + q(at("Docs/f5")), "edited 5"},
      {"write a temporary, rename over", "printf new > " + q(at("Docs/.f6.tmp")) + " && mv " + q(at("Docs/.f6.tmp")) +
                                             " " + q(at("Docs/f6")),
       "new"},
  };
  for (const auto& c : cases) {
    // The first letter of the name picks the file: "sed -i" works on f5, anything else on f6. A
    // case added to the table has to fit this rule.
    std::string file = c.name[0] == 's' ? "Docs/f5" : "Docs/f6";
    auto r = sh(c.cmd);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(sh("cat " + q(at(file))).out, c.content) << c.name;
    auto [f, err] = HandleFor(at(file), false);
    ASSERT_FALSE(err) << err.message();
    auto [info, ierr] = GetPlaceholderInfo(f);
    ASSERT_FALSE(ierr) << c.name << ": the saved file lost its record: " << ierr.message();
    EXPECT_EQ(info.identity, "id:/" + file) << c.name;
    // The identity is kept but the contents differ from the provider's, so the file must no longer
    // count as in sync.
    EXPECT_FALSE(info.inSync) << c.name;
  }
  EXPECT_EQ(provider->count(CallbackType::NotifyRename), 0) << "a save's temporary file reached the provider";
  EXPECT_EQ(provider->count(CallbackType::NotifyDelete), 0);
}

TEST_F(MountTest, DehydrationDropsDataAndCachedPages) {
  ASSERT_EQ(sh("cmp " + q(at("Docs/big.bin")) + " " + q(remote + "/Docs/big.bin")).exitCode, 0);
  ASSERT_EQ(provider->bytesFetched(), kBigSize);
  {
    auto [f, err] = HandleFor(at("Docs/big.bin"), false);
    ASSERT_FALSE(err) << err.message();
    // The kernel reports the reader's close a moment after it exits.
    Error derr;
    // Tries up to 40 times, 50 ms apart, which is about 2 s of waiting. Only kResultInUse is worth
    // another try; success or any other error ends the loop and is judged below.
    for (int i = 0; i < 40; ++i) {
      derr = UpdatePlaceholder(f, nullptr, {}, kUpdateFlagMarkInSync | kUpdateFlagDehydrate);
      if (!derr || !AsCfError(derr) || AsCfError(derr)->status != kResultInUse) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(derr) << derr.message();
    auto [st, serr] = PlaceholderState(f);
    ASSERT_FALSE(serr);
    EXPECT_TRUE(st & kStatePartial);
    // SEEK_DATA fails when there is no data from the given offset to the end, so -1 from offset 0
    // means the whole file is a hole.
    EXPECT_EQ(::lseek(f.fd(), 0, SEEK_DATA), -1) << "the stored file still holds data";
  }
  ASSERT_EQ(sh("cmp " + q(at("Docs/big.bin")) + " " + q(remote + "/Docs/big.bin")).exitCode, 0);
  // 20 MiB from the first comparison and 20 MiB again from this one. A smaller total would mean
  // that some pages were answered from the kernel's cache without a fetch.
  EXPECT_EQ(provider->bytesFetched(), 2 * kBigSize) << "reads after dehydration came from stale cached pages";

  // Not while something has it open.
  testutil::Process holder({"sh", "-c", "exec 3<" + q(at("Docs/small.txt")) + "; echo opened; sleep 20"});
  ASSERT_TRUE(holder.WaitForLine("opened", 10s));
  auto [f, err] = HandleFor(at("Docs/small.txt"), false);
  ASSERT_FALSE(err);
  auto derr = UpdatePlaceholder(f, nullptr, {}, kUpdateFlagDehydrate);
  ASSERT_TRUE(derr);
  ASSERT_TRUE(AsCfError(derr));
  EXPECT_EQ(AsCfError(derr)->status, kResultInUse) << derr.message();
}

TEST_F(MountTest, TheProviderConvertsMarksAndRelists) {
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  // A file of the user's own becomes a placeholder with an identity.
  ASSERT_EQ(sh("echo mine > " + q(at("Docs/mine.txt"))).exitCode, 0);
  {
    auto [f, err] = HandleFor(at("Docs/mine.txt"), false);
    ASSERT_FALSE(err) << err.message();
    auto [before, berr] = PlaceholderState(f);
    ASSERT_FALSE(berr);
    // A state of 0 means no flag at all is set: the layer keeps no record for a file that an
    // application made.
    EXPECT_EQ(before, 0u);
    EXPECT_TRUE(GetPlaceholderInfo(f).err) << "a plain file has no placeholder information";
    ASSERT_FALSE(ConvertToPlaceholder(f, "id:/Docs/mine.txt", kConvertFlagMarkInSync));
    auto [info, ierr] = GetPlaceholderInfo(f);
    ASSERT_FALSE(ierr);
    EXPECT_TRUE(info.inSync);
    EXPECT_EQ(info.identity, "id:/Docs/mine.txt");
  }
  EXPECT_EQ(state("Docs/mine.txt"), "placeholder in-sync");
  // From now on removing it asks the provider.
  EXPECT_EQ(sh("rm " + q(at("Docs/mine.txt"))).exitCode, 0);
  EXPECT_EQ(provider->count(CallbackType::NotifyDelete), 1);

  // A listed folder marked for population again is listed again when next opened.
  testutil::WriteFile(remote + "/Docs/late.txt", "late\n");
  // The folder was listed before late.txt appeared, and a listed folder is served from the store.
  // The provider is not asked again, so the count is 0.
  EXPECT_EQ(sh("ls " + q(at("Docs")) + " | grep -c late").out, "0\n");
  int listings = provider->count(CallbackType::FetchPlaceholders);
  {
    auto [d, err] = HandleFor(at("Docs"), false);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(UpdatePlaceholder(d, nullptr, {}, kUpdateFlagEnableOnDemandPopulation));
  }
  // No ls comes first: looking up one name in the folder is enough to trigger the new listing.
  EXPECT_EQ(sh("cat " + q(at("Docs/late.txt"))).out, "late\n");
  EXPECT_EQ(provider->count(CallbackType::FetchPlaceholders), listings + 1);
  // Entries that were there already are reported, not doubled.
  auto listed = sh("ls " + q(at("Docs")) + " | wc -l");
  // The 12 entries from SetUp (big.bin, f0 to f7, ro.txt, small.txt and sub) plus late.txt.
  // mine.txt was removed above.
  EXPECT_EQ(listed.out, "13\n");
}

TEST_F(MountTest, CompletionStatusesBecomeErrnos) {
  struct Case {
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {kStatusCloudFileAccessDenied, "Permission denied"},
      {kStatusObjectNameNotFound, "No such file or directory"},
      {kStatusCloudFileNetworkUnavailable, "Network is unreachable"},
      {kStatusCloudFileRequestAborted, "Operation canceled"},
      {kStatusCloudFileRequestTimeout, "Connection timed out"},
      {kStatusCloudFileUnsuccessful, "Input/output error"},
      {static_cast<int32_t>(0xC0000001), "Input/output error"},
  };
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  int i = 0;
  for (const auto& c : cases) {
    provider->fetchStatus = c.status;
    // Each case reads a file of its own, because a failed fetch is remembered for a while and
    // would answer the next case with the old error. SetUp makes eight such files, f0 to f7, so
    // the table can hold at most eight cases.
    auto r = sh("cat " + q(at("Docs/f" + std::to_string(i++))));
    EXPECT_NE(r.exitCode, 0) << std::hex << c.status;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << std::hex << c.status << ": " << r.err;
  }
  EXPECT_EQ(ErrnoForStatus(0), 0);
}

TEST_F(MountTest, AKilledReaderEndsAtOnceAndItsFetchIsCancelled) {
  provider->silent = true;
  // The listing still works while silent is set; listings have a switch of their own,
  // silentListing.
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  testutil::Process reader({"cat", at("Docs/big.bin")});
  ASSERT_TRUE(provider->waitFor(CallbackType::FetchData, 1, 5s));
  auto start = std::chrono::steady_clock::now();
  reader.Signal(SIGKILL);
  reader.Wait(5s);
  // The fetch limit is 3 s, so an end within 1 s comes from the kill and not from the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a killed reader waited for the provider";
  // Every fetch it caused is cancelled, the one it waited on among them.
  FolderProvider::Event fetch = provider->first(CallbackType::FetchData);
  // Matches by request key, because fetches ahead of the reader may be cancelled too and a bare
  // count would not tell them apart.
  auto cancelled = [&] {
    for (const auto& e : provider->events()) {
      if (e.type == CallbackType::CancelFetchData && e.request == fetch.request) return true;
    }
    return false;
  };
  for (int i = 0; i < 40 && !cancelled(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cancelled());

  // Data for the cancelled request is refused, and changes nothing.
  auto late = TransferData(provider->key(), fetch.transfer, fetch.request, std::string(4096, 'X'), fetch.offset, 4096, 0);
  ASSERT_TRUE(late);
  ASSERT_TRUE(AsCfError(late));
  EXPECT_EQ(AsCfError(late)->status, kResultInvalidRequest) << late.message();
  provider->silent = false;
  // The refused bytes were all 'X', so a comparison that finds no difference also proves that none
  // of them reached the file.
  EXPECT_EQ(sh("cmp " + q(at("Docs/big.bin")) + " " + q(remote + "/Docs/big.bin")).exitCode, 0);
}

TEST_F(MountTest, AnUnansweredFetchTimesOutAndFailsFastAfterwards) {
  provider->silent = true;
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  auto start = std::chrono::steady_clock::now();
  auto r = sh("cat " + q(at("Docs/small.txt")), 15s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Connection timed out"), std::string::npos) << r.err;
  // The lower bound sits a little under the 3 s limit to allow for imprecise timing. The upper one
  // leaves room for the watchdog's delay and a slow machine, yet still catches a second full wait
  // added on top several times over.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(provider->waitFor(CallbackType::CancelFetchData, 1, 2s));
  // The failure is remembered briefly: a retry does not wait again.
  start = std::chrono::steady_clock::now();
  r = sh("cat " + q(at("Docs/small.txt")), 15s);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Once the provider updates the placeholder (listed again, a new version),
  // the old failure no longer stands.
  provider->silent = false;
  {
    auto [f, err] = HandleFor(at("Docs/small.txt"), false);
    ASSERT_FALSE(err) << err.message();
    // Neither metadata nor an identity is passed: the update itself is enough to clear the
    // remembered failure.
    ASSERT_FALSE(UpdatePlaceholder(f, nullptr, {}, kUpdateFlagMarkInSync));
  }
  r = sh("cat " + q(at("Docs/small.txt")), 15s);
  EXPECT_EQ(r.out, "hello\n") << r.err;
}

// What the layer keeps of the placeholders it has just made never hides an
// update made before the kernel first looks the file up.
TEST_F(MountTest, APlaceholderUpdatedBeforeItsFirstLookupShowsTheUpdate) {
  // Reading one file lists its folder but looks up only that file.
  ASSERT_EQ(sh("cat " + q(at("Docs/f2"))).out, "data 2");
  {
    auto [f, err] = HandleFor(at("Docs/f3"), false);
    ASSERT_FALSE(err) << err.message();
    FsMetadata md;
    // Six bytes is the length of "data 3", so the size stays as it was and only the attribute and
    // the identity change.
    md.fileSize = 6;
    md.basicInfo.fileAttributes = kAttributeReadOnly;
    ASSERT_FALSE(UpdatePlaceholder(f, &md, "id:/Docs/f3 v2", 0));
    auto [info, ierr] = GetPlaceholderInfo(f);
    ASSERT_FALSE(ierr);
    EXPECT_EQ(info.identity, "id:/Docs/f3 v2");
  }
  // This is the first time the kernel looks up f3. The mode must come from the update above and
  // not from the record kept when the folder was listed.
  EXPECT_EQ(sh("stat -c %A " + q(at("Docs/f3"))).out, "-r--r--r--\n");
  EXPECT_EQ(state("Docs/f3"), "placeholder in-sync partial read-only");
  // Its neighbours, listed in the same batch, read as they were made, in a
  // long listing as in lookups one by one.
  auto listing = sh("ls -l " + q(at("Docs")) + " | grep ' f[0-9]$' | cut -c1-10");
  // The names end in f0 to f7 and ls sorts them, so the fourth line is f3, the only read-only one.
  // The first ten characters of a line are its type and mode.
  EXPECT_EQ(listing.out, "-rw-r--r--\n-rw-r--r--\n-rw-r--r--\n-r--r--r--\n-rw-r--r--\n-rw-r--r--\n"
                         "-rw-r--r--\n-rw-r--r--\n");
  EXPECT_EQ(sh("stat -c '%A %s' " + q(at("Docs/f4")) + " " + q(at("Docs/ro.txt"))).out,
            "-rw-r--r-- 6\n-r--r--r-- 10\n");
  EXPECT_EQ(state("Docs/f4"), "placeholder in-sync partial");
  EXPECT_EQ(state("Docs/ro.txt"), "placeholder in-sync partial read-only");
  EXPECT_EQ(sh("cat " + q(at("Docs/f4"))).out, "data 4");
  EXPECT_EQ(state("Docs/f4"), "placeholder in-sync");
}

TEST_F(MountTest, WrongAnswersAreRefusedWithoutHarm) {
  provider->silent = true;
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  testutil::Process reader({"sh", "-c", "cat " + q(at("Docs/big.bin")) + " | md5sum"});
  ASSERT_TRUE(provider->waitFor(CallbackType::FetchData, 1, 5s));
  FolderProvider::Event fetch = provider->first(CallbackType::FetchData);
  ASSERT_EQ(fetch.offset, 0);
  struct Bad {
    const char* name;
    int64_t offset, length;
    size_t given;
  };
  // given is how much data is really passed, length what the call claims. The first row starts at
  // (5120 + 1) * 4096 = 20975616, one block beyond the end; the fourth claims 8192 bytes but
  // brings 4096.
  const Bad bad[] = {
      {"past the end of the file", (kBigSize / 4096 + 1) * 4096, 4096, 4096},
      {"before the start of the file", -4096, 4096, 4096},
      {"not on a 4 KiB boundary", 100, 4096, 4096},
      {"length and data differ", 0, 8192, 4096},
      {"empty", 0, 0, 0},
  };
  for (const auto& b : bad) {
    // The request stays open after each refusal. Were it dropped, the following rows would fail
    // for another reason and the message check would notice.
    auto err = TransferData(provider->key(), fetch.transfer, fetch.request, std::string(b.given, 'X'), b.offset,
                            b.length, 0);
    ASSERT_TRUE(err) << b.name;
    EXPECT_NE(err.message().find("cannot be taken"), std::string::npos) << b.name << ": " << err.message();
  }
  auto wrongKey = TransferData(provider->key(), fetch.transfer + 1000, fetch.request + 1000, std::string(4096, 'X'), 0,
                               4096, 0);
  EXPECT_TRUE(wrongKey);
  // The right answers still complete the read with the right bytes: the
  // provider answers what is asked from now on, the test what was asked so
  // far (the read and the fetches ahead of it).
  auto asked = provider->events();  // the reader waits on the first: nothing new is asked meanwhile
  provider->silent = false;
  for (const auto& e : asked) {
    if (e.type != CallbackType::FetchData) continue;
    std::string data = pattern(e.offset, e.length);
    // The answer goes out in pieces of 1 MiB, so an 8 MiB fetch takes eight calls. 1 MiB is a
    // multiple of 4096, so every piece starts on a 4 KiB boundary if the fetch does; only the last
    // may be shorter.
    for (int64_t at = 0; at < e.length; at += kMiB) {
      int64_t len = std::min<int64_t>(kMiB, e.length - at);
      auto err = TransferData(provider->key(), e.transfer, e.request,
                              std::string_view(data).substr(static_cast<size_t>(at), static_cast<size_t>(len)),
                              e.offset + at, len, 0);
      ASSERT_FALSE(err) << err.message();
    }
  }
  EXPECT_EQ(reader.Wait(30s), 0);
  auto want = sh("md5sum < " + q(remote + "/Docs/big.bin"));
  // md5sum prints 32 hexadecimal digits followed by the input's name, so only the digits are
  // compared.
  EXPECT_NE(reader.Output().find(want.out.substr(0, 32)), std::string::npos) << reader.Output();
}

TEST_F(MountTest, ListingEntriesThatCannotBeHeldAreRefusedOneByOne) {
  // Lists the root while listings are still answered. The next one asked for, which the test
  // answers by hand, is then that of Projects.
  ASSERT_EQ(sh("ls " + q(root)).exitCode, 0);
  provider->silentListing = true;
  testutil::Process lister({"ls", at("Projects")});
  ASSERT_TRUE(provider->waitFor(CallbackType::FetchPlaceholders, 2, 5s));  // the root, then Projects
  FolderProvider::Event listing = provider->last(CallbackType::FetchPlaceholders);
  ASSERT_EQ(listing.path, at("Projects"));
  auto entry = [](std::string name, std::string identity) {
    PlaceholderCreateInfo p;
    p.relativeFileName = std::move(name);
    p.fileIdentity = std::move(identity);
    p.fsMetadata.basicInfo.fileAttributes = kAttributeNormal;
    p.fsMetadata.fileSize = 3;
    return p;
  };
  // In order: a separator in the name, the parent folder, 300 characters where Linux allows 255,
  // an identity of 5000 bytes, one of 4000 that still fits, a good entry and the same name again.
  std::vector<PlaceholderCreateInfo> entries = {
      entry("a/b", "x"), entry("..", "x"), entry(std::string(300, 'n'), "x"), entry("huge-id", std::string(5000, 'i')),
      entry("long-id", std::string(4000, 'L')), entry("good", "g"), entry("good", "g2"),
  };
  auto [processed, err] = TransferPlaceholders(provider->key(), listing.transfer, listing.request, entries, 7, true, 0);
  ASSERT_FALSE(err) << err.message();
  // Only long-id and the first good are made. A refused entry does not fail the call: its reason
  // is written into the entry's own result, in the order given.
  EXPECT_EQ(processed, 2u);
  std::vector<int32_t> results;
  for (auto& e : entries) results.push_back(e.result);
  EXPECT_EQ(results, (std::vector<int32_t>{kResultInvalidName, kResultInvalidName, kResultInvalidName,
                                           static_cast<int32_t>(0x80070057), 0, 0, kResultAlreadyExists}));
  EXPECT_EQ(lister.Wait(10s), 0);
  EXPECT_EQ(lister.Output(), "good\nlong-id\n");
  // A long identity lives beside the tree and comes back whole.
  auto [f, ferr] = HandleFor(at("Projects/long-id"), false);
  ASSERT_FALSE(ferr);
  auto [info, ierr] = GetPlaceholderInfo(f);
  ASSERT_FALSE(ierr) << ierr.message();
  EXPECT_EQ(info.identity, std::string(4000, 'L'));
}

TEST_F(MountTest, WithoutAProviderHydratedFilesStillWork) {
  ASSERT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
  provider->Stop();
  EXPECT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
  // big.bin was never read, so it has no data on disk, and with nobody to ask the read fails at
  // once. Removing f7 fails below for the same reason: a placeholder's removal needs the
  // provider's consent.
  auto r = sh("cat " + q(at("Docs/big.bin")));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Host is down"), std::string::npos) << r.err;
  r = sh("rm " + q(at("Docs/f7")));
  EXPECT_NE(r.err.find("Host is down"), std::string::npos) << r.err;
}

TEST_F(MountTest, ThisProcessNeverWaitsOnItsOwnMount) {
  // A child fills the folder first, so the stat below can be answered from what the layer already
  // holds.
  ASSERT_EQ(sh("ls " + q(at("Docs"))).exitCode, 0);
  int readErr = 0;
  ssize_t got = 0;
  struct stat st {};
  int statRes = -1;
  // The calls run on a thread of their own, and the results are read only after the join.
  std::thread t([&] {
    statRes = ::stat(at("Docs/big.bin").c_str(), &st);
    int fd = ::open(at("Docs/big.bin").c_str(), O_RDONLY);
    // On a failed open got stays 0, so the check for -1 below still fails the test.
    if (fd < 0) return;
    char buf[16];
    got = ::read(fd, buf, sizeof buf);
    // errno belongs to this thread and close may change it, so it is copied before either can
    // spoil it.
    readErr = errno;
    ::close(fd);
  });
  t.join();
  EXPECT_EQ(statRes, 0);
  EXPECT_EQ(st.st_size, kBigSize);
  EXPECT_EQ(got, -1);
  // Waiting for a fetch that this same process has to serve could block for good, so the layer
  // refuses the read. The stat above needs no data and works.
  EXPECT_EQ(readErr, EDEADLK);
  EXPECT_EQ(provider->count(CallbackType::FetchData), 0);
}

TEST_F(MountTest, UnmountedTheRootIsAnEmptyReadOnlyFolder) {
  ASSERT_EQ(sh("cat " + q(at("Docs/small.txt"))).out, "hello\n");
  provider.reset();
  ASSERT_FALSE(Unmount(root));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits. Without write permission,
  // nothing is put by mistake into the folder below the mount point.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(std::filesystem::is_empty(root));
  EXPECT_EQ(testutil::ReadFile(store + "/root/Docs/small.txt"), "hello\n");
}

// The mounting process dies: readers fail at once, the next start clears
// the dead mount, and what was stored is all there.
TEST(MountCrash, KillNineLeavesAStaleMountThatTheNextStartClears) {
  if (auto err = Available()) GTEST_SKIP() << "FUSE is not usable here, so the mount is not tested: " << err.message();
  testutil::TempDir dir;
  std::string remote = dir / "remote", root = dir / "Quelt", store = dir / "store";
  std::filesystem::create_directories(remote + "/Docs");
  testutil::WriteFile(remote + "/Docs/small.txt", "hello\n");
  // Declared after dir, so it is destroyed first and the mount is gone before the folder is.
  MountGuard guard{root};
  {
    // The mount is served by a separate process because it is about to be killed. It uses the same
    // store as the provider below, which is how the data outlives it.
    testutil::Process server({DRIVE_PROBE, "serve", remote, root, store});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Output();
    ASSERT_EQ(sh("cat " + q(root + "/Docs/small.txt")).out, "hello\n");
    server.Signal(SIGKILL);
    server.Wait(5s);
  }
  auto start = std::chrono::steady_clock::now();
  auto r = sh("ls " + q(root + "/Docs"), 10s);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Transport endpoint is not connected"), std::string::npos) << r.err;
  // A dead connection is reported at once; nothing waits for a fetch limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  LayerOptions o;
  o.store = store;
  o.fetchTimeout = 3s;
  Configure(o);
  FolderProvider provider(remote, root, {});
  auto err = provider.Start();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(sh("cat " + q(root + "/Docs/small.txt")).out, "hello\n");
  // The count is the new provider's own, so 0 means the contents came from the copy the killed
  // process had stored.
  EXPECT_EQ(provider.count(CallbackType::FetchData), 0) << "stored data was lost in the crash";
  provider.Stop();
  // Here the result matters, unlike in the guard, which unmounts again afterwards and ignores the
  // answer.
  EXPECT_FALSE(Unmount(root));
}

TEST(MountUnprivileged, AUserMountsThroughFusermount3) {
  if (auto err = Available()) GTEST_SKIP() << "FUSE is not usable here, so the mount is not tested: " << err.message();
  // Changing the owner of the files and switching the user ID both need root, so the test starts
  // privileged and gives that up only for the probe.
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  struct stat fm {};
  // fusermount3 mounts on behalf of a user, for which it needs the set-user-ID bit.
  if (::stat("/usr/bin/fusermount3", &fm) != 0 || !(fm.st_mode & S_ISUID))
    GTEST_SKIP() << "fusermount3 is missing or not set-user-ID root";
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string remote = dir / "remote", root = dir / "Quelt", store = dir / "store";
  std::filesystem::create_directories(remote + "/Docs");
  testutil::WriteFile(remote + "/Docs/small.txt", "hello from a user\n");
  // The user has to own the folder itself too, because the mount point and the store do not exist
  // yet and are made inside it by the probe.
  for (const auto& p : {dir.path(), remote, remote + "/Docs", remote + "/Docs/small.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  // A copy the user can run wherever the build folder is (/root in CI).
  std::string probe = dir / "drive_probe";
  std::filesystem::copy_file(DRIVE_PROBE, probe);
  ::chmod(probe.c_str(), 0755);
  // User, group and supplementary groups are all dropped, so no right of root is left to help.
  // HOME and PATH are set anew because the values inherited from root may point where this user
  // cannot go.
  auto r = testutil::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "HOME=" + dir.path(),
                "PATH=/usr/bin:/bin", probe, "selftest", remote, root, store, "Docs/small.txt"},
               {}, 60s);
  (void)testutil::Run({"fusermount3", "-u", "-z", root}, {}, 10s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "same\n");
}

}  // namespace
}  // namespace quelt::drive::cfapi
