/*
 * Exercises the file helpers on real files in temporary folders, and also covers address parsing,
 * program path lookup and process starting. The crash test starts this same binary again with an
 * environment variable set; a static initializer sees it and turns that process into an endless
 * writer, which the parent kills at varying moments. Table-driven cases carry a name or their
 * input text into the failure message, so a failing row can be told apart.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/system.h"
#include "internal/testutil/testutil.h"

using namespace quelt;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// 4 MiB, so that a save takes long enough for a kill to have a good chance of landing inside it.
constexpr size_t kLoopSize = 4 << 20;

// Child mode for the crash test: replaces the file in a loop until killed,
// each time wholly with one letter. Runs before main so the child never
// starts the test runner.
const bool kWriteLoopChild = [] {
  const char* path = std::getenv("QUELT_ATOMIC_WRITE_LOOP");
  if (!path) return false;
  // The parent waits for this line. It is printed before the first save, so the kill delay counts
  // from the start of the loop.
  std::fprintf(stderr, "writing\n");
  for (int i = 0;; i++) {
    // The letter changes with each save and returns to 'a' after 26, so content mixed from two
    // neighbouring saves would show two letters.
    if (auto err = WriteFileAtomic(path, std::string(kLoopSize, static_cast<char>('a' + i % 26)), 0600)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
  }
}();

// Gives only the permission bits, and 0 when stat fails, which matches none of the modes expected
// below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(File, AtomicWriteReplacesWithModeAndLeavesNothingElse) {
  TempDir dir;
  std::string path = dir / "f.json";
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0644));
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(modeOf(path), 0644u);
  // The second save covers empty data, where the write loop does not run at all, and a tighter
  // mode on a file that already exists.
  ASSERT_FALSE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(modeOf(path), 0600u);
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) n++;
  EXPECT_EQ(n, 1) << "no temporary file is left";

  // A missing folder: an error naming the operation, with its errno.
  Error err = WriteFileAtomic(dir / "no/such/f.json", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_TRUE(IsNotExist(err));
  // The temporary file is what cannot be created, and its path contains the missing folder too.
  EXPECT_NE(err.message().find("no/such"), std::string::npos) << err.message();
}

TEST(File, KilledWriterLeavesTheOldFileOrTheNew) {
  TempDir dir;
  std::string path = dir / "big";
  // The child never writes '-', so a kill before its first rename leaves content that is still
  // recognisable as the old file.
  ASSERT_FALSE(WriteFileAtomic(path, std::string(kLoopSize, '-'), 0600));
  for (int round = 0; round < 15; round++) {
    // /proc/self/exe names this test binary, so no path to it has to be known.
    testutil::Process child({"/proc/self/exe"}, {"QUELT_ATOMIC_WRITE_LOOP=" + path});
    ASSERT_TRUE(child.WaitForLine("writing", std::chrono::seconds(10)));
    // The delay grows from 5 ms in the first round to 5 + 7 * 14 = 103 ms in the last, spreading
    // the kills over different stages of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(10));

    std::string text = ReadFile(path);
    // The size catches a truncated file and the next check a mixed one: every byte must equal the
    // first. ASSERT also keeps text[0] from being read on an empty string.
    ASSERT_EQ(text.size(), kLoopSize) << "round " << round;
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "round " << round << ": a mixed file";
  }
}

TEST(File, BoundedRead) {
  TempDir dir;
  WriteFile(dir / "small", "hello");
  // The limit equals the file's 5 bytes, the largest size that must still pass.
  auto [text, err] = ReadFileLimited(dir / "small", 5);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text, "hello");

  struct Case {
    std::string name;
    std::string path;
    // An empty want means that only the errno is compared; 0 in wantErrno means the error must
    // carry no system errno.
    Error want;
    int wantErrno;
  };
  // Nobody opens the writing end, so a blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<Case> cases = {
      {"one byte over", dir / "small", ErrFileTooLarge, 0},
      {"missing", dir / "none", {}, ENOENT},
      {"in a missing folder", dir / "none/x", {}, ENOENT},
      {"a folder", dir.path(), ErrNotRegularFile, 0},
      {"a pipe is not waited on", dir / "fifo", ErrNotRegularFile, 0},
  };
  for (const auto& c : cases) {
    // A limit of 4 is one less than the 5 bytes of "small"; the other rows fail before their size
    // is looked at.
    auto [got, rerr] = ReadFileLimited(c.path, 4);
    ASSERT_TRUE(rerr) << c.name;
    EXPECT_TRUE(got.empty()) << c.name;
    if (c.want) {
      EXPECT_TRUE(Is(rerr, c.want)) << c.name << ": " << rerr.message();
    }
    EXPECT_EQ(ErrnoOf(rerr), c.wantErrno) << c.name << ": " << rerr.message();
    EXPECT_NE(rerr.message().find(c.path), std::string::npos) << c.name << ": " << rerr.message();
  }
}

TEST(File, FoldersAndTheirEntries) {
  TempDir dir;
  ASSERT_FALSE(MakeDir(dir / "sub", 0700));
  EXPECT_FALSE(MakeDir(dir / "sub", 0700)) << "an existing folder is no error";
  EXPECT_EQ(modeOf(dir / "sub"), 0700u);
  // MakeDir creates one level only, so a missing parent is an error.
  Error err = MakeDir(dir / "no/such", 0700);
  EXPECT_TRUE(IsNotExist(err)) << err.message();
  WriteFile(dir / "a", "1");
  // The target "gone" is never created, which tells the calls that follow links from those that do
  // not.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");

  auto [names, lerr] = ListDir(dir.path());
  ASSERT_FALSE(lerr) << lerr.message();
  // ListDir promises no order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "dangling", "sub"}));
  EXPECT_TRUE(IsNotExist(ListDir(dir / "none").err));

  EXPECT_TRUE(PathExists(dir / "dangling")) << "a link is there even when its target is not";
  EXPECT_FALSE(PathExists(dir / "gone"));
  auto [link, serr] = Lstat(dir / "dangling");
  ASSERT_FALSE(serr);
  EXPECT_TRUE(link.link);
  EXPECT_TRUE(IsNotExist(Stat(dir / "dangling").err)) << "Stat follows the link";
  auto [sub, derr] = Stat(dir / "sub");
  ASSERT_FALSE(derr);
  EXPECT_TRUE(sub.dir);
  EXPECT_FALSE(sub.regular);

  // Removal keeps the system's reason, so a caller can let "already gone" pass.
  ASSERT_FALSE(RemoveFile(dir / "a"));
  err = RemoveFile(dir / "a");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  EXPECT_NE(err.message().find("remove " + (dir / "a")), std::string::npos) << err.message();
  // "sub" and the dangling link are still inside, so the system refuses the removal.
  EXPECT_TRUE(RemoveDir(dir.path())) << "a folder with entries stays";
  ASSERT_FALSE(RemoveDir(dir / "sub"));

  auto [tmp, terr] = MakeTempDir(dir / "t-XXXXXX");
  ASSERT_FALSE(terr) << terr.message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(tmp.rfind(dir / "t-", 0), 0u);
  EXPECT_NE(tmp, dir / "t-XXXXXX");
  // The mode comes from mkdtemp, as MakeTempDir takes none.
  EXPECT_EQ(modeOf(tmp), 0700u);
}

TEST(File, OpenFileReadsAtOffsetsAndCreatesOnlyNewFiles) {
  TempDir dir;
  std::string path = dir / "f";
  {
    auto [f, err] = File::CreateNew(path, 0640);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(f.WriteAll("hello, world"));
    ASSERT_FALSE(f.Sync());
    // Close is called explicitly so its error can be checked; the destructor has no way to report
    // one.
    ASSERT_FALSE(f.Close());
    EXPECT_FALSE(f.IsOpen());
  }
  // CreateNew is subject to the umask; usual values such as 022 or 027 leave 0640 whole.
  EXPECT_EQ(modeOf(path), 0640u);
  Error exists = File::CreateNew(path, 0600).err;
  EXPECT_EQ(ErrnoOf(exists), EEXIST);
  EXPECT_EQ(ReadFile(path), "hello, world") << "a refused create leaves the file alone";

  auto [f, err] = File::OpenRead(path);
  ASSERT_FALSE(err);
  char buf[16];
  // In "hello, world" the 'w' is at offset 7, and 5 bytes from there reach the end at 12.
  auto [n, rerr] = f.ReadAt(buf, 5, 7);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(buf, n), "world");
  EXPECT_EQ(f.ReadAt(buf, sizeof buf, 12).value, 0u) << "0 at the end";
  auto [info, ierr] = f.Info();
  ASSERT_FALSE(ierr);
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 12);

  // Moved, the handle has one owner; links are refused where asked.
  File moved = std::move(f);
  EXPECT_TRUE(moved.IsOpen());
  // Reading the moved-from object is intended: the move constructor leaves it with descriptor -1.
  EXPECT_FALSE(f.IsOpen());
  std::filesystem::create_symlink(path, dir / "link");
  EXPECT_FALSE(File::OpenRead(dir / "link").err);
  EXPECT_EQ(ErrnoOf(File::OpenRead(dir / "link", true).err), ELOOP);
  // O_EXCL refuses the name because a link occupies it, whatever the link points to.
  EXPECT_EQ(ErrnoOf(File::CreateNew(dir / "link", 0600).err), EEXIST);
}

TEST(System, IPLiterals) {
  struct Case {
    const char* text;
    bool ok, v6, mapped;
  } cases[] = {
      {"192.0.2.1", true, false, false},
      {"::1", true, true, false},
      {"2001:db8::1", true, true, false},
      {"::ffff:192.0.2.1", true, true, true},
      {"::ffff:c000:201", true, true, true},
      {"::192.0.2.1", true, true, false},
      {"", false, false, false},
      {"256.0.0.1", false, false, false},
      {"1.2.3", false, false, false},
      {"[::1]", false, false, false},
      {"fe80::1%eth0", false, false, false},
      {"example.org", false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->v6, c.v6) << c.text;
    EXPECT_EQ(ip->IsV4Mapped(), c.mapped) << c.text;
  }
  auto v4 = ParseIP("192.0.2.1");
  // An IPv4 address occupies the first four bytes, in the order it is written.
  EXPECT_EQ((std::vector<int>(v4->bytes.begin(), v4->bytes.begin() + 4)), (std::vector<int>{192, 0, 2, 1}));
}

TEST(Paths, ProgramReplacedWhileRunningIsItsReplacement) {
  TempDir dir;
  std::string program = dir / "quelt-client";
  // The mode matters: the suffix is dropped only when an executable file is found at the shorter
  // path.
  ASSERT_FALSE(WriteFileAtomic(program, "new", 0755));
  EXPECT_EQ(ProgramPathFromLink(program + " (deleted)"), program);
  EXPECT_EQ(ProgramPathFromLink(program), program);
  EXPECT_EQ(ProgramPathFromLink(dir / "gone (deleted)"), dir / "gone (deleted)") << "nothing there: the name as it was";
  auto [self, err] = ExecutablePath();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(std::filesystem::exists(self)) << self;
}

TEST(Process, RunCollectsOutputCodeAndInput) {
  ProcessOptions o;
  o.input = "from stdin\n";
  // Both output streams end up in one text, and a nonzero exit code is a result rather than an
  // error.
  auto [out, err] = RunProcess({"/bin/sh", "-c", "cat; echo to-err >&2; exit 3"}, o);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.text, "from stdin\nto-err\n");

  TempDir dir;
  o = {};
  o.dir = dir.path();
  // The given list replaces the whole environment, so HOME is unset and the shell prints its
  // fallback "nohome".
  o.env = std::vector<std::string>{"ONLY=this"};
  auto [pwd, perr] = RunProcess({"/bin/sh", "-c", "pwd; echo \"$ONLY\"; echo \"${HOME:-nohome}\""}, o);
  ASSERT_FALSE(perr) << perr.message();
  // The temporary folder may be reached through a link, while pwd prints the resolved path.
  EXPECT_EQ(pwd.text, std::filesystem::canonical(dir.path()).string() + "\nthis\nnohome\n");

  auto [none, nerr] = RunProcess({"/no/such/program"});
  EXPECT_TRUE(nerr);
  auto [killed, kerr] = RunProcess({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(kerr) << kerr.message();
  // A child ended by a signal has no exit code and is reported as -1, still without an error.
  EXPECT_EQ(killed.code, -1);
  EXPECT_TRUE(RunProcess({}).err);
}

TEST(Process, DetachedRunsInItsOwnSession) {
  TempDir dir;
  std::string marker = dir / "sid";
  // The sixth field of /proc/<pid>/stat is the session id. The shell writes it to a .part file and
  // renames that, so the marker never appears half written.
  auto [pid, err] = StartDetached({"/bin/sh", "-c", "read -r p c s pp pg sid rest < /proc/$$/stat; echo $sid > " + marker + ".part; mv " + marker + ".part " + marker});
  ASSERT_FALSE(err) << err.message();
  // Polls up to 500 times at 10 ms, about 5 seconds, because a detached child offers nothing to
  // wait on.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::atoi(ReadFile(marker).c_str()), pid) << "the child leads a new session";
}
