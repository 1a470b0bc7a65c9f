// Files: bounded whole reads, atomic replacement, and system errors as values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace quelt
