// Reads of the layer's stored files through descriptors the layer hands out
// (cfapi::LocalFile), so that looking never lists, fetches or hydrates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/file.h"

namespace quelt::drive {

// An entry of a stored folder. An entry whose kind cannot be told is none of
// these (taken as a file).
struct StoredEntry {
  std::string name;
  bool dir = false;
  bool link = false;
  bool other = false;  // a device file, socket or pipe
};

// The entries of the folder open at fd, "." and ".." left out; fd stays open
// and its position untouched. name is for errors.
Result<std::vector<StoredEntry>> ListStoredFolder(int fd, const std::string& name);
// One read of up to n bytes at off (0 at the end), retried when interrupted.
Result<size_t> StoredReadAt(int fd, char* buf, size_t n, int64_t off, const std::string& name);
// One read of up to n bytes at the descriptor's position, retried when
// interrupted.
Result<size_t> StoredRead(int fd, char* buf, size_t n, const std::string& name);
// Moves the descriptor's position back to the start.
Error StoredRewind(int fd, const std::string& name);
// False only when the file is known to hold no byte on disk (all a hole);
// when that cannot be told it counts as holding data.
bool StoredHoldsData(int fd);

}  // namespace quelt::drive
