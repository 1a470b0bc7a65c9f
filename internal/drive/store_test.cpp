/*
 * Runs the stored-file reads against real files, links and a pipe in a temporary folder. The tests
 * open descriptors through a small owning wrapper, pass the raw number to the function under test,
 * then use the same descriptor again to see what the call did to its position. Descriptor -1
 * stands in for a failing one, to check which error number and name come back. The check for holes
 * depends on what the file system reports, so it is made only where the file takes no blocks.
 */
#include "internal/drive/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// Closes its descriptor at the end of the scope. A failed open leaves -1, and the mode matters
// only with O_CREAT.
struct Fd {
  int fd;
  explicit Fd(const std::string& path, int flags = O_RDONLY) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(Store, FolderEntriesByKindAndTheDescriptorKept) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("file", dir / "link");
  // A link without a target must still be listed as a link, which fails if kinds are looked up
  // through links.
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  Fd d(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d.fd, 0);

  auto [entries, err] = ListStoredFolder(d.fd, dir.path());
  ASSERT_FALSE(err) << err.message();
  // One letter for each flag set, so a plain file is the empty string and an entry with two kinds
  // would show both letters.
  std::map<std::string, std::string> kinds;
  for (const auto& e : entries)
    kinds[e.name] = std::string(e.dir ? "d" : "") + (e.link ? "l" : "") + (e.other ? "o" : "");
  std::map<std::string, std::string> want{{"file", ""}, {"sub", "d"}, {"link", "l"}, {"dangling", "l"}, {"pipe", "o"}};
  EXPECT_EQ(kinds, want);

  // The caller's descriptor is neither closed nor used up: a second listing
  // sees the same.
  EXPECT_EQ(ListStoredFolder(d.fd, dir.path()).value.size(), entries.size());
  auto [info, ierr] = StatFd(d.fd, dir.path());
  ASSERT_FALSE(ierr) << ierr.message();
  EXPECT_TRUE(info.dir);

  // Opening "." relative to a regular file fails with ENOTDIR before any listing starts.
  Fd f(dir / "file");
  Error notDir = ListStoredFolder(f.fd, dir / "file").err;
  EXPECT_EQ(ErrnoOf(notDir), ENOTDIR);
  EXPECT_NE(notDir.message().find(dir / "file"), std::string::npos) << notDir.message();
}

TEST(Store, ReadsAtOffsetsAndFromThePosition) {
  TempDir dir;
  WriteFile(dir / "f", "hello, world");
  Fd f(dir / "f");
  ASSERT_GE(f.fd, 0);
  char buf[16];
  // "hello, " takes 7 bytes, so 5 bytes at offset 7 are "world", and offset 12 is the end.
  auto [n, err] = StoredReadAt(f.fd, buf, 5, 7, "f");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(std::string(buf, n), "world");
  EXPECT_EQ(StoredReadAt(f.fd, buf, sizeof buf, 12, "f").value, 0u) << "0 at the end";

  // Reads at offsets leave the position alone; rewinding starts over.
  EXPECT_EQ(std::string(buf, StoredRead(f.fd, buf, 5, "f").value), "hello");
  // The previous read moved the position to 5, where ", " begins.
  EXPECT_EQ(std::string(buf, StoredRead(f.fd, buf, 2, "f").value), ", ");
  ASSERT_FALSE(StoredRewind(f.fd, "f"));
  EXPECT_EQ(std::string(buf, StoredRead(f.fd, buf, 5, "f").value), "hello");

  auto [info, ierr] = StatFd(f.fd, "f");
  ASSERT_FALSE(ierr);
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 12);

  // Errors keep the system's number and the name given.
  Error bad = StoredReadAt(-1, buf, 1, 0, "gone").err;
  EXPECT_EQ(ErrnoOf(bad), EBADF);
  EXPECT_NE(bad.message().find("gone"), std::string::npos) << bad.message();
  EXPECT_EQ(ErrnoOf(StoredRead(-1, buf, 1, "gone").err), EBADF);
  EXPECT_EQ(ErrnoOf(StoredRewind(-1, "gone")), EBADF);
  EXPECT_EQ(ErrnoOf(StatFd(-1, "gone").err), EBADF);
}

TEST(Store, HoleOnlyFilesHoldNoData) {
  TempDir dir;
  {
    Fd w(dir / "sparse", O_WRONLY | O_CREAT);
    ASSERT_GE(w.fd, 0);
    // Growing the file to 1 MiB without writing leaves nothing but a hole.
    ASSERT_EQ(::ftruncate(w.fd, 1 << 20), 0);
  }
  WriteFile(dir / "full", "data");
  Fd sparse(dir / "sparse"), full(dir / "full");
  // File systems without hole reporting show the whole file as data.
  struct stat st {};
  ASSERT_EQ(::fstat(sparse.fd, &st), 0);
  if (st.st_blocks == 0) {
    EXPECT_FALSE(StoredHoldsData(sparse.fd));
  }
  EXPECT_TRUE(StoredHoldsData(full.fd));
  // The seek fails with EBADF rather than ENXIO, and only ENXIO counts as empty.
  EXPECT_TRUE(StoredHoldsData(-1)) << "what cannot be told counts as data";
}

}  // namespace
}  // namespace quelt::drive
