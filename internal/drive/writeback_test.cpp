// Local changes through the real mount reaching an in-memory appliance that
// describes blocks and takes patches: editors' save patterns, new folders,
// deltas, refusals and restarts.
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/conflicts.h"
#include "internal/drive/delta.h"
#include "internal/drive/provider.h"
#include "internal/drive/writeback_testing.h"
#include "internal/phone/drivefake.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

using namespace std::chrono_literals;
using phone::BodyStream;
using phone::DriveVersion;
using phone::testing::FakeDrive;

constexpr int64_t kMiB = 1 << 20;

// Collects a whole body; a read of 0 bytes is its end. On an error the part already read is
// dropped.
Result<std::string> drain(BodyStream& body) {
  std::string out;
  char buf[65536];
  while (true) {
    auto [n, err] = body.read(buf, sizeof buf);
    if (err) return err;
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The fake appliance with block digests and patches, counting what it
// receives, with refusals of uploads on demand.
class BlockDrive final : public phone::DriveRemote {
 public:
  explicit BlockDrive(std::shared_ptr<FakeDrive> f) : fake(std::move(f)) {}

  std::shared_ptr<FakeDrive> fake;
  static constexpr int64_t kBlock = kMiB;

  struct Counts {
    int creates = 0, writes = 0, patches = 0, mkdirs = 0;
    int64_t uploaded = 0;  // body bytes of creates, writes and patches
  };
  Counts counts() {
    std::lock_guard<std::mutex> l(mu);
    return c;
  }
  // The refusal applies to each create, write and patch from now on, until an empty Error lifts
  // it.
  void refuseUploads(Error err) {
    std::lock_guard<std::mutex> l(mu);
    refusal = std::move(err);
  }
  // Reads the whole file straight from the fake, so neither the counters nor a refusal in force
  // play a part. BlockHashes(), Patch() and the tests' checks all use it.
  Result<std::string> content(const std::string& share, const std::string& path) {
    auto [s, err] = fake->Read(Context::Background(), share, path, 0, -1);
    if (err) return err;
    std::string out;
    char buf[65536];
    while (true) {
      auto [n, rerr] = s.Body->Read(buf, sizeof buf);
      if (rerr) return rerr;
      if (n == 0) break;
      out.append(buf, n);
    }
    (void)s.Close();
    return out;
  }

  Result<std::vector<phone::DriveShare>> Shares(const Context& ctx) override { return fake->Shares(ctx); }
  Result<std::pair<std::vector<phone::DriveEntry>, bool>> List(const Context& ctx, const std::string& share,
                                                               const std::string& path) override {
    return fake->List(ctx, share, path);
  }
  Result<phone::DriveEntry> Stat(const Context& ctx, const std::string& share, const std::string& path) override {
    return fake->Stat(ctx, share, path);
  }
  Result<phone::DriveBlocks> BlockHashes(const Context&, const std::string& share, const std::string& path) override {
    auto [data, err] = content(share, path);
    if (err) return err;
    phone::DriveBlocks b{kBlock, static_cast<int64_t>(data.size()), {}};
    // substr() cuts the last block short at the end of the data: 12 MiB + 4321 bytes give 13
    // digests, the last over 4321 bytes. An empty file gives none.
    for (size_t off = 0; off < data.size(); off += kBlock)
      b.Hashes.push_back(blockDigest(std::string_view(data).substr(off, kBlock)));
    return b;
  }
  Result<phone::RelayStream> Read(const Context& ctx, const std::string& share, const std::string& path,
                                  int64_t offset, int64_t length, const std::optional<DriveVersion>& base) override {
    return fake->Read(ctx, share, path, offset, length, base);
  }
  Result<std::optional<DriveVersion>> Create(const Context& ctx, const std::string& share, const std::string& folder,
                                             const std::string& name, BodyStream body) override {
    // Taking the body consumes the stream, so the fake is handed a fresh one that replays the same
    // bytes from memory.
    auto [data, err] = take(body, &Counts::creates);
    if (err) return err;
    return fake->Create(ctx, share, folder, name, memory(std::move(data)));
  }
  Result<std::optional<DriveVersion>> Write(const Context& ctx, const std::string& share, const std::string& folder,
                                            const std::string& name, BodyStream body,
                                            const std::optional<DriveVersion>& base) override {
    auto [data, err] = take(body, &Counts::writes);
    if (err) return err;
    return fake->Write(ctx, share, folder, name, memory(std::move(data)), base);
  }
  // Applies the runs to the file's present content and stores the result as a whole write. Each
  // run is an offset and a length, both 8 bytes big-endian, followed by that many bytes of data.
  Result<std::optional<DriveVersion>> Patch(const Context& ctx, const std::string& share, const std::string& folder,
                                            const std::string& name, int64_t newSize, BodyStream delta,
                                            const std::optional<DriveVersion>& base) override {
    auto [body, err] = take(delta, &Counts::patches);
    if (err) return err;
    // An empty folder means the top of the share, where the path must not start with a slash.
    std::string path = folder.empty() ? name : folder + "/" + name;
    auto [now, cerr] = content(share, path);
    if (cerr) return cerr;
    // Sized before the runs are applied: shrinking cuts the tail, growing adds zero bytes, and
    // whatever no run covers keeps its present content.
    now.resize(static_cast<size_t>(newSize));
    size_t p = 0;
    auto be64 = [&](size_t at) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(body[at + i]);
      return v;
    };
    // A delta of only the fourth MiB has offset 3145728 and length 1048576: p goes from 0 to 16
    // past the header, then to 1048592, which is the body's size, and the loop ends. An empty body
    // changes nothing but the size.
    while (p < body.size()) {
      // Fewer than 16 bytes left cannot hold a run header, so a truncated delta is refused instead
      // of being read past its end.
      if (body.size() - p < 16) return phone::ErrDrivePatchRefused;
      uint64_t off = be64(p), len = be64(p + 8);
      p += 16;
      if (p + len > body.size() || off + len > static_cast<uint64_t>(newSize)) return phone::ErrDrivePatchRefused;
      std::memcpy(now.data() + off, body.data() + p, len);
      p += len;
    }
    // base is passed on, so a patch is held to the same version condition as a whole upload.
    // Nothing is stored before this call, so a delta refused halfway leaves the file as it was.
    return fake->Write(ctx, share, folder, name, memory(std::move(now)), base);
  }
  Error Mkdir(const Context& ctx, const std::string& share, const std::string& folder,
              const std::string& name) override {
    {
      // The lock covers only the counter and is released before the fake is called. The attempt
      // counts whether or not the folder can be made.
      std::lock_guard<std::mutex> l(mu);
      c.mkdirs++;
    }
    return fake->Mkdir(ctx, share, folder, name);
  }
  Error Rename(const Context& ctx, const std::string& share, const std::string& path,
               const std::string& newName) override {
    return fake->Rename(ctx, share, path, newName);
  }
  Error Delete(const Context& ctx, const std::string& share, const std::string& path,
               const std::string& kind) override {
    return fake->Delete(ctx, share, path, kind);
  }
  Error Move(const Context& ctx, const std::string& share, const std::string& path, const std::string& toShare,
             const std::string& toPath, const std::string& kind, bool move) override {
    return fake->Move(ctx, share, path, toShare, toPath, kind, move);
  }

 private:
  // Shared entry of all three kinds of upload; which selects the counter to raise. The body is
  // read to its end before a refusal is returned, and a refused upload is not counted. The count
  // is taken before the fake decides, so a write that it then turns down for its version is
  // included.
  Result<std::string> take(BodyStream& body, int Counts::*which) {
    auto [data, err] = drain(body);
    if (err) return err;
    // Locked only after the body was read, so counts() and refuseUploads() do not wait for a slow
    // upload.
    std::lock_guard<std::mutex> l(mu);
    if (refusal) return refusal;
    c.*which += 1;
    c.uploaded += static_cast<int64_t>(data.size());
    return data;
  }
  // Turns a string into a stream that can be read once. Text and position are held by shared
  // pointers, so copies of the reader continue from one common position.
  static BodyStream memory(std::string data) {
    auto s = std::make_shared<std::string>(std::move(data));
    auto pos = std::make_shared<size_t>(0);
    BodyStream b;
    b.length = static_cast<int64_t>(s->size());
    b.read = [s, pos](char* buf, size_t n) -> Result<size_t> {
      // At the end of the text this is 0, which is how a reader reports the end of the body.
      size_t k = std::min(n, s->size() - *pos);
      std::memcpy(buf, s->data() + *pos, k);
      *pos += k;
      return k;
    };
    return b;
  }

  // Guards c and refusal, which the tests use while uploads arrive. It is not held during calls
  // into the fake.
  std::mutex mu;
  Counts c;
  Error refusal;
};

using writebacktest::q;
using writebacktest::sh;

std::string pattern(int64_t length, uint64_t seed) { return writebacktest::pattern(static_cast<size_t>(length), seed); }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  return writebacktest::eventually(f, limit);
}

// The provider runs in this process on a real FUSE mount, with BlockDrive as its appliance. Tests
// edit through the mount with shell commands, then poll the fake's content, the counters and the
// logged lines until the write-back shows.
class WriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto err = cfapi::Available())
      GTEST_SKIP() << "FUSE is not usable here, so write-back is not tested: " << err.message();
    std::filesystem::create_directories(dir / "config");
    root = dir / "Quelt";
    cfapi::LayerOptions o;
    // Kept in the test's own directory and used again by a later start(), so a restarted provider
    // finds what the previous one had stored.
    o.store = dir / "store";
    o.fetchTimeout = 5s;
    o.ackTimeout = 3s;
    o.failedRangeMemory = 100ms;
    cfapi::Configure(o);
    start();
  }
  // Also used for a restart, after Stop() and reset(), on the same root and appliance. lines and
  // the alert lists are not cleared, so counts run over the whole test.
  void start() {
    provider = Provider::New(root, remote, [this](std::string_view m) {
      std::lock_guard<std::mutex> l(logMu);
      lines.emplace_back(m);
    });
    provider->SetVerbose(true);
    // Tests raise skew to jump over retry delays without waiting for them; the provider sees its
    // clock move forward by that many seconds.
    provider->SetClock([this] { return Provider::Clock::now() + std::chrono::seconds(skew.load()); });
    provider->SetFullAlert([this](const std::string& share) {
      std::lock_guard<std::mutex> l(logMu);
      alerts.push_back(share);
    });
    provider->SetConflictAlert([this](const std::string& edited, const std::string& copy) {
      std::lock_guard<std::mutex> l(logMu);
      conflictAlerts.push_back(edited + " -> " + copy);
    });
    // Set before Start(), so that a mount made by a start that then fails is still removed.
    guard.root = root;
    auto err = provider->Start(Context::Background());
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override {
    // The callbacks capture this fixture, so the provider is stopped while the lists and the mutex
    // still exist. It is null here when SetUp() skipped the test.
    if (provider) provider->Stop();
    provider.reset();
  }

  std::string at(const std::string& rel) const { return root + "/" + rel; }
  // Counts lines, not occurrences: a line that holds the part twice counts once. It takes logMu,
  // so the caller must not hold it.
  int countLogged(const std::string& part) {
    std::lock_guard<std::mutex> l(logMu);
    int n = 0;
    for (auto& line : lines) n += line.find(part) != std::string::npos;
    return n;
  }
  // Lines that begin with "cb path" are left out of the failure output, though countLogged() still
  // sees them.
  std::string log() {
    std::lock_guard<std::mutex> l(logMu);
    std::string out;
    for (auto& line : lines)
      if (line.rfind("cb path", 0) != 0) out += line + "\n";
    return out;
  }
  std::string onAppliance(const std::string& share, const std::string& path) {
    auto [data, err] = remote->content(share, path);
    return err ? "<" + err.message() + ">" : data;
  }
  // In sync, with an identity naming the appliance's version of the file now.
  ::testing::AssertionResult oneIdentity(const std::string& share, const std::string& path) {
    auto [f, err] = cfapi::HandleFor(at(share + "/" + path), false);
    if (err) return ::testing::AssertionFailure() << "cannot open: " << err.message();
    auto [info, ierr] = cfapi::GetPlaceholderInfo(f);
    if (ierr) return ::testing::AssertionFailure() << "not a placeholder: " << ierr.message();
    if (!info.inSync) return ::testing::AssertionFailure() << "not in sync";
    Identity id;
    if (!decodeIdentity(info.identity, id)) return ::testing::AssertionFailure() << "identity unreadable";
    // Asks the fake itself, so the identity is compared with what the appliance holds at this
    // moment.
    auto [e, serr] = fake->Stat(Context::Background(), share, path);
    if (serr) return ::testing::AssertionFailure() << serr.message();
    // All four must match. A file sent correctly but still carrying the time or size of the
    // version before fails here, and its next edit would be based on the wrong version.
    if (id.share != share || id.path != path || id.mtime != e.MTime || id.size != e.Size)
      return ::testing::AssertionFailure() << "identity " << id.share << "/" << id.path << " mtime " << id.mtime
                                           << " size " << id.size << "; appliance mtime " << e.MTime << " size "
                                           << e.Size;
    return ::testing::AssertionSuccess();
  }

  // Unmounts when the fixture is destroyed. Declared after dir and before provider, it runs once
  // the fixture has let go of the provider and before the directory is destroyed. An empty root,
  // as after a skip, does nothing.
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
  std::string root;
  MountGuard guard;
  std::shared_ptr<FakeDrive> fake = std::make_shared<FakeDrive>(std::vector<std::string>{"Docs", "Team"});
  std::shared_ptr<BlockDrive> remote = std::make_shared<BlockDrive>(fake);
  std::shared_ptr<Provider> provider;
  // Seconds added to the provider's clock. Atomic because the clock callback may read it while the
  // test raises it.
  std::atomic<int64_t> skew{0};
  // Guards lines, alerts and conflictAlerts, which the provider's callbacks fill while the test
  // reads them.
  std::mutex logMu;
  std::vector<std::string> lines;
  std::vector<std::string> alerts;
  std::vector<std::string> conflictAlerts;
};

TEST_F(WriteBackTest, EditorsSavePatternsReachTheAppliance) {
  // In cmd, {F} stands for the quoted path on the mount; in want, for the bare file name. The sed
  // case, at index 3, works on s3.txt, which starts as "old s3.txt" and must end as "new s3.txt".
  struct Case {
    std::string name, cmd, want;
  };
  std::string src = dir / "src.txt";
  {
    std::ofstream(src) << "copied over\n";
  }
  std::vector<Case> cases = {
      {"in place", "printf 'rewritten\\n' > {F}", "rewritten\n"},
      {"append", "printf 'more\\n' >> {F}", "old {F}\nmore\n"},
      {"truncate then write", "truncate -s 0 {F} && printf 'again\\n' >> {F}", "again\n"},
      {"sed -i", "sed -i 's/old/new/' {F}", "new {F}\n"},
      {"python os.replace",
       "python3 -c 'import os,sys; p=sys.argv[1]; open(p+\".tmp\",\"w\").write(\"replaced\\n\"); "
       "os.replace(p+\".tmp\", p)' {F}",
       "replaced\n"},
      {"cp over", "cp " + q(src) + " {F}", "copied over\n"},
  };
  // vim and rsync are optional: where one is not installed, its cases are left out and the others
  // still run.
  if (system("command -v vim >/dev/null 2>&1") == 0) {
    cases.push_back({"vim", "vim -Es -u NONE -i NONE -c '%s/old/vim/' -c wq {F}", "vim {F}\n"});
    cases.push_back({"vim backupcopy=no",
                     "vim -Es -u NONE -i NONE -c 'set backupcopy=no writebackup' -c '%s/old/vim2/' -c wq {F}",
                     "vim2 {F}\n"});
    cases.push_back({"vim backupcopy=yes",
                     "vim -Es -u NONE -i NONE -c 'set backupcopy=yes writebackup' -c '%s/old/vim3/' -c wq {F}",
                     "vim3 {F}\n"});
  }
  if (system("command -v rsync >/dev/null 2>&1") == 0) {
    cases.push_back({"rsync", "rsync " + q(src) + " {F}", "copied over\n"});
    cases.push_back({"rsync --inplace", "rsync --inplace --no-whole-file " + q(src) + " {F}", "copied over\n"});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string name = "s" + std::to_string(i) + ".txt";
    fake->Put("Docs", name, "old " + name + "\n");
  }
  ASSERT_EQ(sh("ls " + q(at("Docs")) + " >/dev/null").exitCode, 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    std::string name = "s" + std::to_string(i) + ".txt";
    auto replace = [&](std::string s) {
      // Replaces every {F}. The loop ends because the path put in does not itself contain the
      // marker.
      for (size_t p; (p = s.find("{F}")) != std::string::npos;) s.replace(p, 3, q(at("Docs/" + name)));
      return s;
    };
    std::string want = c.want;
    if (auto p = want.find("{F}"); p != std::string::npos) want.replace(p, 3, name);
    auto r = sh(replace(c.cmd));
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    // The mount must show the new content at once, whether or not the upload has happened.
    EXPECT_EQ(sh("cat " + q(at("Docs/" + name))).out, want) << c.name;
    // Keeps the text with the name filled in for the second loop, which compares it with the
    // appliance.
    c.want = want;
  }
  // Checked only after all the commands have run, so the write-backs of the different files may
  // overlap.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string name = "s" + std::to_string(i) + ".txt";
    EXPECT_TRUE(eventually([&] { return onAppliance("Docs", name) == c.want && oneIdentity("Docs", name); }, 15s))
        << c.name << ": the appliance holds \"" << onAppliance("Docs", name) << "\"; " << oneIdentity("Docs", name)
        << "\n"
        << log();
  }
  // Nothing but the files themselves went up: no scratch or backup names.
  auto [listing, err] = fake->List(Context::Background(), "Docs", "");
  ASSERT_FALSE(err);
  auto& entries = listing.first;
  // This count catches a leftover such as s4.txt.tmp from the os.replace case, which the check on
  // the first letter below would let through.
  EXPECT_EQ(entries.size(), cases.size());
  for (auto& e : entries) EXPECT_EQ(e.Name.rfind("s", 0), 0u) << e.Name;
}

TEST_F(WriteBackTest, ANewFolderGoesUpBeforeItsFiles) {
  auto r = sh("mkdir -p " + q(at("Docs/new/deeper")) + " && printf 'a\\n' > " + q(at("Docs/new/deeper/a.txt")) +
              " && printf 'b\\n' > " + q(at("Docs/new/b.txt")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(eventually([&] {
    return onAppliance("Docs", "new/deeper/a.txt") == "a\n" && onAppliance("Docs", "new/b.txt") == "b\n";
  })) << log();
  // One for new and one for new/deeper; mkdir -p makes both before either file is written.
  EXPECT_EQ(remote->counts().mkdirs, 2);
  EXPECT_EQ(remote->counts().creates, 2);
  EXPECT_EQ(countLogged("is missing on the appliance"), 0) << "a file went before its folder\n" << log();
  EXPECT_TRUE(oneIdentity("Docs", "new/b.txt"));
  // Saved again: a conditional write on the version just created.
  ASSERT_EQ(sh("printf 'b2\\n' > " + q(at("Docs/new/b.txt"))).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return onAppliance("Docs", "new/b.txt") == "b2\n" && oneIdentity("Docs", "new/b.txt"); }))
      << log();
  EXPECT_EQ(remote->counts().writes, 1);
}

TEST_F(WriteBackTest, SavesWithinTheSettleDelayGoUpOnce) {
  fake->Put("Docs", "n.txt", "0\n");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(sh("printf '" + std::to_string(i) + "\\n' > " + q(at("Docs/n.txt"))).exitCode, 0);
    // The last save starts about 600 ms after the first, so each one falls into the wait that the
    // one before it began.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(eventually([&] { return onAppliance("Docs", "n.txt") == "3\n"; })) << log();
  // Leaves time for a surplus upload to arrive; without the wait, the count below could be taken
  // too early to notice one.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(remote->counts().writes, 1) << log();
}

TEST_F(WriteBackTest, ALargeFileGoesUpAsADeltaOfItsChangedBlocks) {
  const int64_t size = 12 * kMiB + 4321;
  std::string big = pattern(size, 7);
  fake->Put("Docs", "big.bin", big);
  // Reads the file in full, so its content has been fetched through the mount before one page of
  // it is changed.
  ASSERT_EQ(sh("cat " + q(at("Docs/big.bin")) + " > /dev/null").exitCode, 0);
  // One 4 KiB block in the fourth MiB, written in place.
  std::string page = pattern(4096, 99);
  {
    std::ofstream(dir / "page") << page;
  }
  // The page starts at 800 * 4096 = 3276800 and ends at 3280896, within the block from 3145728 to
  // 4194303, so a single digest differs.
  auto r = sh("dd if=" + q(dir / "page") + " of=" + q(at("Docs/big.bin")) +
              " bs=4096 seek=800 conv=notrunc status=none");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  big.replace(800 * 4096, 4096, page);
  EXPECT_TRUE(eventually([&] { return remote->counts().patches == 1; })) << log();
  EXPECT_TRUE(eventually([&] { return oneIdentity("Docs", "big.bin"); })) << log();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both strings of 12 MiB when
  // they differ.
  EXPECT_TRUE(onAppliance("Docs", "big.bin") == big) << "the appliance's copy differs";
  EXPECT_EQ(remote->counts().writes, 0);
  // One whole block is sent although only 4096 bytes changed: 1048576 bytes and the 16 of the run
  // header that Patch() reads, 1048592 in all.
  EXPECT_EQ(remote->counts().uploaded, BlockDrive::kBlock + kDeltaRunHeader);
  EXPECT_EQ(countLogged("drive: sent Docs/big.bin as a delta: 1048576 of 12587233 bytes in 1 run(s)"), 1) << log();
}

TEST_F(WriteBackTest, AFileChangedOnTheApplianceIsKeptBesideThisMachinesEdit) {
  fake->Put("Docs", "c.txt", "base\n");
  ASSERT_EQ(sh("cat " + q(at("Docs/c.txt"))).out, "base\n");
  // The appliance moves on after the mount has read "base", so the edit that follows is based on a
  // version that is no longer there.
  fake->Put("Docs", "c.txt", "theirs\n");
  ASSERT_EQ(sh("printf 'mine\\n' > " + q(at("Docs/c.txt"))).exitCode, 0);
  const Location c{"Docs", "c.txt"};
  auto copyName = [&] {
    auto [listing, err] = fake->List(Context::Background(), "Docs", "");
    for (auto& e : listing.first)
      if (e.Name.rfind("c (conflitto ", 0) == 0) return e.Name;
    return std::string();
  };
  // Just edited: the copy goes up at once, the local file waits for its user.
  ASSERT_TRUE(eventually([&] { return !copyName().empty() && countLogged("it is brought back once nothing uses it"); }))
      << log();
  const std::string copy = copyName();
  EXPECT_EQ(copy.rfind("c (conflitto " + machineName() + " ", 0), 0u) << copy;
  // The note is put before the extension, so the copy still opens as the same type of file.
  EXPECT_EQ(copy.substr(copy.size() - 5), ").txt") << copy;
  EXPECT_EQ(onAppliance("Docs", copy), "mine\n");
  EXPECT_EQ(onAppliance("Docs", "c.txt"), "theirs\n");
  // Until the file is brought back, the mount goes on showing this machine's edit, although the
  // appliance has the other version under this name.
  EXPECT_EQ(sh("cat " + q(at("Docs/c.txt"))).out, "mine\n");
  EXPECT_EQ(countLogged("was in use moments ago"), 1) << log();
  EXPECT_EQ(countLogged("offered again in 15m0s"), 0) << log();

  // Retried every 30 s while it is in use, told once.
  skew += 30;
  EXPECT_TRUE(eventually([&] { return countLogged("was in use moments ago") >= 2; })) << log();
  EXPECT_EQ(countLogged("it is brought back once nothing uses it"), 1) << log();
  EXPECT_EQ(sh("cat " + q(at("Docs/c.txt"))).out, "mine\n");

  // Nothing touched it for minutes: it becomes the appliance's version.
  auto book = provider->conflicts().all();
  // Checked first because book[c] below would quietly insert an empty entry if there were none.
  ASSERT_EQ(book.count(c), 1u);
  // Writes the same entry back with only its time changed, to three minutes ago. That time is a
  // system_clock value given here directly, so skew cannot age it.
  provider->conflicts().record(c, book[c].stamp, book[c].copy, book[c].current,
                               std::chrono::system_clock::now() - 180s);
  // Makes the next 30 s retry due, which then finds the backdated entry.
  skew += 30;
  // Not read meanwhile: an open file is not put back under its reader.
  ASSERT_TRUE(eventually([&] { return provider->conflicts().all().empty(); })) << log();
  EXPECT_EQ(countLogged("drive: Docs/c.txt is the appliance's version again; this machine's is Docs/" + copy), 1)
      << log();
  EXPECT_EQ(sh("cat " + q(at("Docs/c.txt"))).out, "theirs\n") << log();
  EXPECT_TRUE(oneIdentity("Docs", "c.txt")) << log();
  EXPECT_TRUE(eventually([&] { return sh("cat " + q(at("Docs/" + copy))).out == "mine\n"; }))
      << "the copy does not show up here\n" << log();
  EXPECT_EQ(onAppliance("Docs", "c.txt"), "theirs\n");
  EXPECT_EQ(onAppliance("Docs", copy), "mine\n");
  // Both log() and countLogged() lock this mutex, which is not recursive, so neither may be called
  // from here on.
  std::lock_guard<std::mutex> l(logMu);
  EXPECT_EQ(conflictAlerts, std::vector<std::string>{"Docs/c.txt -> Docs/" + copy});
}

TEST_F(WriteBackTest, AnEditAfterTheCopyWasSavedGoesUpOnItsOwn) {
  fake->Put("Docs", "e.txt", "base\n");
  ASSERT_EQ(sh("cat " + q(at("Docs/e.txt"))).out, "base\n");
  fake->Put("Docs", "e.txt", "theirs\n");
  ASSERT_EQ(sh("printf 'mine\\n' > " + q(at("Docs/e.txt"))).exitCode, 0);
  // The first copy has to be finished before the next edit; otherwise both edits could go up as
  // one and leave a single copy.
  ASSERT_TRUE(eventually([&] { return countLogged("it is brought back once nothing uses it") == 1; })) << log();
  // Edited again: the new edit is still held to the old base, so it is a
  // conflict of its own and gets a copy of its own.
  ASSERT_EQ(sh("printf 'mine again\\n' > " + q(at("Docs/e.txt"))).exitCode, 0);
  auto copies = [&] {
    std::vector<std::string> out;
    auto [listing, err] = fake->List(Context::Background(), "Docs", "");
    for (auto& e : listing.first)
      if (e.Name.rfind("e (conflitto ", 0) == 0) out.push_back(onAppliance("Docs", e.Name));
    // Sorting makes the comparison independent of the listing's order. "mine\n" comes before "mine
    // again\n" because a newline (10) is less than a space (32).
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(eventually([&] { return copies() == std::vector<std::string>{"mine\n", "mine again\n"}; })) << log();
  EXPECT_EQ(onAppliance("Docs", "e.txt"), "theirs\n");
  EXPECT_EQ(sh("cat " + q(at("Docs/e.txt"))).out, "mine again\n");
  std::lock_guard<std::mutex> l(logMu);
  // One alert for each copy, so the second conflict on the same file is reported too.
  EXPECT_EQ(conflictAlerts.size(), 2u);
}

TEST_F(WriteBackTest, RefusalsKeepTheLocalCopyAndRetryByKind) {
  // said is part of the line expected for each refused file, and retryAfter is how far the clock
  // must move before the file is offered again.
  struct Case {
    Error err;
    std::string said;
    int64_t retryAfter;  // seconds
  } cases[] = {
      {phone::ErrDriveNoSpace, "is full (its quota, or the appliance's disk); the local copy is kept and sent again in 5m0s",
       300},
      {phone::ErrDriveBusy, "is open elsewhere and cannot be replaced now; the local copy is kept and sent again in 2m0s",
       120},
      {phone::ErrDriveDenied, "back: the appliance refused access to this file", 30},
      {Error::New("cannot reach the appliance at 192.0.2.1: Connection refused"), "back: cannot reach the appliance",
       30},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Two new files for each case, r0 and r1 up to r6 and r7, so a refusal is seen to hold for
    // each file by itself.
    std::string a = "r" + std::to_string(n++) + ".txt", b = "r" + std::to_string(n++) + ".txt";
    remote->refuseUploads(c.err);
    ASSERT_EQ(sh("printf 'one\\n' > " + q(at("Docs/" + a)) + " && printf 'two\\n' > " + q(at("Docs/" + b))).exitCode,
              0);
    EXPECT_TRUE(eventually([&] { return countLogged(c.said) >= 2; })) << c.said << "\n" << log();
    // Not before its delay, however often the queue looks.
    std::this_thread::sleep_for(1s);
    // Still one line for each of the two files: a retry before its time would have logged a third.
    EXPECT_EQ(countLogged(c.said), 2) << c.said;
    EXPECT_EQ(sh("cat " + q(at("Docs/" + a))).out, "one\n");
    // Lifted before the clock is moved, so the first retry after the delay already succeeds.
    remote->refuseUploads({});
    skew += c.retryAfter;
    EXPECT_TRUE(eventually([&] { return onAppliance("Docs", a) == "one\n" && onAppliance("Docs", b) == "two\n"; }))
        << c.said << "\n" << log();
    EXPECT_TRUE(oneIdentity("Docs", b));
  }
  std::lock_guard<std::mutex> l(logMu);
  // Two files were refused for lack of space, yet the share is reported full only once.
  EXPECT_EQ(alerts, std::vector<std::string>{"Docs"}) << "the full share was not told once";
  bool room = false;
  for (auto& line : lines) room |= line == "drive: Docs has room again";
  EXPECT_TRUE(room);
}

TEST_F(WriteBackTest, WhatWasQueuedIsSentAfterARestart) {
  fake->Put("Docs", "p.txt", "before\n");
  ASSERT_EQ(sh("printf 'after\\n' > " + q(at("Docs/p.txt")) + " && printf 'new\\n' > " + q(at("Docs/q.txt")))
                .exitCode,
            0);
  // Stopped within the settle delay: nothing went up yet.
  std::string pending = cfapi::StoreFor(root) + "/pending.json";
  // Waits until both names are in the stored list, because only what is on disk can outlive the
  // provider.
  ASSERT_TRUE(eventually([&] {
    auto [text, err] = ReadFileLimited(pending, 1 << 20);
    return !err && text.find("q.txt") != std::string::npos && text.find("p.txt") != std::string::npos;
  }));
  provider->Stop();
  // The old provider is released before start() makes another one for the same root.
  provider.reset();
  // Shows that the edit had not been sent before the stop, so its arrival later is the work of the
  // restarted provider.
  EXPECT_EQ(onAppliance("Docs", "p.txt"), "before\n");
  start();
  EXPECT_TRUE(eventually([&] { return onAppliance("Docs", "p.txt") == "after\n" && onAppliance("Docs", "q.txt") == "new\n"; }))
      << log();
  EXPECT_TRUE(eventually([&] {
    auto [text, err] = ReadFileLimited(pending, 1 << 20);
    // An empty JSON list: each entry is taken out once its file has been sent, so another restart
    // would not send it again.
    return !err && text == "[]";
  })) << "the pending list kept what was sent";
}

TEST_F(WriteBackTest, ATimeChangeOfAFileNotOnDiskSendsNothing) {
  // The file is never read through the mount before the time change, so its 3 MiB are not on the
  // local disk.
  fake->Put("Docs", "cold.bin", pattern(3 * kMiB, 5));
  // utime(2) by path: touch(1) would open it for writing, which fetches it.
  auto r = sh("python3 -c 'import os,sys; os.utime(sys.argv[1], (981173106, 981173106))' " + q(at("Docs/cold.bin")) +
              " && printf 'w' > " +
              q(at("Docs/after.txt")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The later file went up, so the earlier one was looked at.
  EXPECT_TRUE(eventually([&] { return onAppliance("Docs", "after.txt") == "w"; })) << log();
  // after.txt is new and counts as a create, so any write counted here would have to be cold.bin.
  EXPECT_EQ(remote->counts().writes, 0) << log();
  EXPECT_TRUE(onAppliance("Docs", "cold.bin") == pattern(3 * kMiB, 5));
  EXPECT_EQ(countLogged("drive: Docs/cold.bin is not all on disk; nothing of it to send"), 1) << log();
}

TEST_F(WriteBackTest, AFileHeldOpenIsSentAndMarkedOnceClosed) {
  fake->Put("Docs", "held.txt", "v0\n");
  // Written, then held open (not writing) past the settle delay.
  auto holder = std::thread([&] {
    // Descriptor 3 stays open for four seconds after the only write, so the file is unchanged but
    // still has a writer.
    auto r = sh("exec 3>>" + q(at("Docs/held.txt")) + "; printf 'v1\n' >&3; sleep 4; exec 3>&-");
    EXPECT_EQ(r.exitCode, 0) << r.err;
  });
  EXPECT_TRUE(eventually([&] { return onAppliance("Docs", "held.txt") == "v0\nv1\n"; })) << log();
  // The content is already on the appliance, but the file must not be marked in sync while the
  // shell can still write to it.
  EXPECT_FALSE(oneIdentity("Docs", "held.txt")) << "marked in sync while a writer held it";
  holder.join();
  EXPECT_TRUE(eventually([&] { return oneIdentity("Docs", "held.txt"); })) << log();
  // Closing the file adds the mark without a second upload, since nothing was written after the
  // first.
  EXPECT_EQ(remote->counts().writes, 1) << "sent again although unchanged\n" << log();
}

TEST_F(WriteBackTest, GoneAndScratchFilesSendNothing) {
  // kept.txt is written last and serves as the marker: once it has arrived, the deleted file and
  // the swap file queued before it should have had their turn.
  auto r = sh("printf 'x' > " + q(at("Docs/gone.txt")) + " && rm " + q(at("Docs/gone.txt")) + " && printf 'y' > " +
              q(at("Docs/.s.txt.swp")) + " && printf 'z' > " + q(at("Docs/kept.txt")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return onAppliance("Docs", "kept.txt") == "z"; })) << log();
  // Gives a late upload of one of the other two files time to show in the count.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(remote->counts().creates, 1) << log();
  EXPECT_EQ(countLogged("drive: writing"), 0) << log();
}

}  // namespace
}  // namespace quelt::drive
