// Files: bounded whole reads, atomic replacement, and system errors as values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"

namespace quelt {

// The system's error number behind an error made by SysError.
struct SysErrno {
  int value = 0;
};

// "op path: reason" for a failed system call, carrying errnum (see ErrnoOf).
Error SysError(const char* op, const std::string& path, int errnum);
// The error number SysError put in err's chain, or 0.
int ErrnoOf(const Error& err);
// True when err says the file or one of its folders does not exist.
bool IsNotExist(const Error& err);

extern const Error ErrFileTooLarge;     // "file too large"
extern const Error ErrNotRegularFile;  // "not a regular file"

// The whole of a regular file of at most limit bytes. A longer file is
// ErrFileTooLarge ("read <path>: file too large"), anything but a regular
// file ErrNotRegularFile (a pipe or device is never read).
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Replaces path with data so that a crash at any point leaves either the old
// file or the new one: a temporary file in the same folder is written with
// the given mode, synced and renamed over path, then the folder is synced.
// The folder must exist.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// What is at a path, as far as the checks here need it.
struct FileInfo {
  bool dir = false;
  bool regular = false;
  bool link = false;
  unsigned mode = 0;   // permission bits
  unsigned owner = 0;  // the owning account's number
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};
// Stat follows a final link, Lstat describes the link itself.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// What a descriptor this code does not own is open on; name is for errors.
Result<FileInfo> StatFd(int fd, const std::string& name);
// True when anything, a dangling link included, is at path.
bool PathExists(const std::string& path);
// True when this process may run the file at path.
bool IsExecutable(const std::string& path);
// The names in a folder, "." and ".." left out, in the folder's own order.
Result<std::vector<std::string>> ListDir(const std::string& dir);
// Creates one folder; one already there is no error.
Error MakeDir(const std::string& path, unsigned mode);
// Creates a new private folder from pattern, whose last six characters
// ("XXXXXX") are replaced: the path made.
Result<std::string> MakeTempDir(const std::string& pattern);
// Removes a file or an empty folder; the error keeps the system's number.
Error RemoveFile(const std::string& path);
Error RemoveDir(const std::string& path);
Error RenameFile(const std::string& from, const std::string& to);
// The canonical absolute path, every link resolved.
Result<std::string> RealPath(const std::string& path);

// An open file, closed when it goes. Errors name the file's path.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // For reading; with noFollow a link in the final place is refused.
  static Result<File> OpenRead(const std::string& path, bool noFollow = false);
  // A new file that must not exist yet, for writing (a link in its place is
  // refused).
  static Result<File> CreateNew(const std::string& path, unsigned mode);

  bool IsOpen() const { return fd_ >= 0; }
  Result<FileInfo> Info() const;
  // Reads up to n bytes at offset (0 at the end of the file).
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const;
  Error WriteAll(std::string_view data);
  Error Sync();
  // Closes now, reporting what the close said.
  Error Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace quelt
