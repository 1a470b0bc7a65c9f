// The stored tree behind the mount: placeholder records and identities kept
// with each file (extended attributes, or a file in ids/ for long identities).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/drive/cfapi/record.h"

namespace quelt::drive::cfapi::store {

constexpr const char* kRecordAttr = "user.quelt.cf";
constexpr const char* kIdentityAttr = "user.quelt.id";
constexpr const char* kStateAttr = "user.quelt.state";
constexpr const char* kOwnPrefix = "user.quelt.";

// "/proc/self/fd/N": a path that reaches the file an O_PATH descriptor holds.
std::string FdPath(int fd);

// The record of the file at path: nullopt without one; an error when it
// cannot be read or does not decode.
Result<std::optional<Record>> ReadRecord(const std::string& path);
Error WriteRecord(const std::string& path, const Record& r);
Error RemoveRecord(const std::string& path);
// The same through a descriptor opened for reading or writing (not O_PATH).
Error WriteRecordFd(int fd, const Record& r);

// Identity of a placeholder: the attribute, or the file ids/<id> of the store.
Result<std::string> ReadIdentity(const std::string& path, const std::string& idsDir, const Record& r);
// Stores identity (updating r's flags) and writes the record.
Error WriteIdentity(const std::string& path, const std::string& idsDir, Record& r, std::string_view identity);
// WriteIdentity for a file just made and not yet linked into the tree, through
// a descriptor opened for writing: no old identity to remove.
Error WriteNewIdentityFd(int fd, const std::string& idsDir, Record& r, std::string_view identity);
// A fresh random record id.
void NewId(Record& r);

// The words of user.quelt.state: "placeholder in-sync partial" and so on.
std::string StateWords(const Record& r, bool dir);

// Errors of the layer: the failed call, an HRESULT for the errno, strerror.
Error SysError(const char* call, int err);
int32_t ResultForErrno(int err);

}  // namespace quelt::drive::cfapi::store
