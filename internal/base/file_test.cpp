#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

using namespace quelt;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

constexpr size_t kLoopSize = 4 << 20;

// Child mode for the crash test: replaces the file in a loop until killed,
// each time wholly with one letter. Runs before main so the child never
// starts the test runner.
const bool kWriteLoopChild = [] {
  const char* path = std::getenv("QUELT_ATOMIC_WRITE_LOOP");
  if (!path) return false;
  std::fprintf(stderr, "writing\n");
  for (int i = 0;; i++) {
    if (auto err = WriteFileAtomic(path, std::string(kLoopSize, static_cast<char>('a' + i % 26)), 0600)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
  }
}();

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
  EXPECT_NE(err.message().find("no/such"), std::string::npos) << err.message();
}

TEST(File, KilledWriterLeavesTheOldFileOrTheNew) {
  TempDir dir;
  std::string path = dir / "big";
  ASSERT_FALSE(WriteFileAtomic(path, std::string(kLoopSize, '-'), 0600));
  for (int round = 0; round < 15; round++) {
    testutil::Process child({"/proc/self/exe"}, {"QUELT_ATOMIC_WRITE_LOOP=" + path});
    ASSERT_TRUE(child.WaitForLine("writing", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(10));

    std::string text = ReadFile(path);
    ASSERT_EQ(text.size(), kLoopSize) << "round " << round;
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "round " << round << ": a mixed file";
  }
}

TEST(File, BoundedRead) {
  TempDir dir;
  WriteFile(dir / "small", "hello");
  auto [text, err] = ReadFileLimited(dir / "small", 5);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text, "hello");

  struct Case {
    std::string name;
    std::string path;
    Error want;
    int wantErrno;
  };
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<Case> cases = {
      {"one byte over", dir / "small", ErrFileTooLarge, 0},
      {"missing", dir / "none", {}, ENOENT},
      {"in a missing folder", dir / "none/x", {}, ENOENT},
      {"a folder", dir.path(), ErrNotRegularFile, 0},
      {"a pipe is not waited on", dir / "fifo", ErrNotRegularFile, 0},
  };
  for (const auto& c : cases) {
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

TEST(Paths, ProgramReplacedWhileRunningIsItsReplacement) {
  TempDir dir;
  std::string program = dir / "quelt-client";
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
  auto [out, err] = RunProcess({"/bin/sh", "-c", "cat; echo to-err >&2; exit 3"}, o);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.text, "from stdin\nto-err\n");

  TempDir dir;
  o = {};
  o.dir = dir.path();
  o.env = std::vector<std::string>{"ONLY=this"};
  auto [pwd, perr] = RunProcess({"/bin/sh", "-c", "pwd; echo \"$ONLY\"; echo \"${HOME:-nohome}\""}, o);
  ASSERT_FALSE(perr) << perr.message();
  EXPECT_EQ(pwd.text, std::filesystem::canonical(dir.path()).string() + "\nthis\nnohome\n");

  auto [none, nerr] = RunProcess({"/no/such/program"});
  EXPECT_TRUE(nerr);
  auto [killed, kerr] = RunProcess({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(kerr) << kerr.message();
  EXPECT_EQ(killed.code, -1);
  EXPECT_TRUE(RunProcess({}).err);
}

TEST(Process, DetachedRunsInItsOwnSession) {
  TempDir dir;
  std::string marker = dir / "sid";
  auto [pid, err] = StartDetached({"/bin/sh", "-c", "read -r p c s pp pg sid rest < /proc/$$/stat; echo $sid > " + marker + ".part; mv " + marker + ".part " + marker});
  ASSERT_FALSE(err) << err.message();
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::atoi(ReadFile(marker).c_str()), pid) << "the child leads a new session";
}
