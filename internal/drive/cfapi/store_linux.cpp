/*
 * Keeps placeholder records and identities in extended attributes, moves long identities to files
 * named after the record's id, and maps errno values to result codes. The record's flags decide
 * whether an identity exists and where it is read from, so the writers store the identity first
 * and the record last. A record needs its id before a long identity is written, because the file
 * name is built from it. The descriptor functions store the same bytes as the path functions.
 */
#include "internal/drive/cfapi/store_linux.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/drive/cfapi/cfapi.h"

namespace quelt::drive::cfapi::store {

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Several errno values share a code and unlisted ones fall to the default, so the exact cause is
// carried by the strerror text that SysError passes along.
int32_t ResultForErrno(int err) {
  switch (err) {
    case ENOENT:
      return static_cast<int32_t>(0x80070002);
    case EACCES:
    case EPERM:
      return static_cast<int32_t>(0x80070005);
    case EEXIST:
      return kResultAlreadyExists;
    case EBUSY:
      return kResultInUse;
    case EINVAL:
      return static_cast<int32_t>(0x80070057);
    case ENOTEMPTY:
      return static_cast<int32_t>(0x80070091);
    case ENOSPC:
      return static_cast<int32_t>(0x80070070);
    case ENAMETOOLONG:
      return kResultInvalidName;
    default:
      return static_cast<int32_t>(0x80004005);
  }
}

Error SysError(const char* call, int err) { return PlatformError(call, ResultForErrno(err), std::strerror(err)); }

namespace {

Result<std::string> getAttr(const std::string& path, const char* name, bool& present) {
  present = false;
  std::string buf(256, '\0');
  // The value can grow between the size query and the next read, so a read that does not fit is
  // repeated with a fresh size, up to four times in all.
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = ::getxattr(path.c_str(), name, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      present = true;
      return buf;
    }
    // A missing attribute is not an error. present stays false, which is how callers tell it from
    // an attribute that exists with an empty value.
    if (errno == ENODATA) return std::string();
    if (errno != ERANGE) return SysError("getxattr", errno);
    ssize_t need = ::getxattr(path.c_str(), name, nullptr, 0);
    if (need < 0) return SysError("getxattr", errno);
    // The extra byte leaves some slack and keeps the size above zero, since getxattr with size
    // zero reports the length without copying anything.
    buf.assign(static_cast<size_t>(need) + 1, '\0');
  }
  return SysError("getxattr", ERANGE);
}

}  // namespace

Result<std::optional<Record>> ReadRecord(const std::string& path) {
  bool present = false;
  auto [raw, err] = getAttr(path, kRecordAttr, present);
  if (err) return err;
  if (!present) return std::optional<Record>();
  auto rec = DecodeRecord(raw);
  if (!rec) return PlatformError("getxattr", static_cast<int32_t>(0x8007000D), "the placeholder record is damaged");
  return std::optional<Record>(std::move(*rec));
}

Error WriteRecord(const std::string& path, const Record& r) {
  std::string raw = EncodeRecord(r);
  // Flags of 0 create the attribute or replace an existing one, so first writes and updates take
  // the same path.
  if (::setxattr(path.c_str(), kRecordAttr, raw.data(), raw.size(), 0) != 0) return SysError("setxattr", errno);
  return {};
}

Error WriteRecordFd(int fd, const Record& r) {
  std::string raw = EncodeRecord(r);
  if (::fsetxattr(fd, kRecordAttr, raw.data(), raw.size(), 0) != 0) return SysError("fsetxattr", errno);
  return {};
}

Error RemoveRecord(const std::string& path) {
  // ENODATA counts as success, so removing a record from a file that has none is fine.
  if (::removexattr(path.c_str(), kRecordAttr) != 0 && errno != ENODATA) return SysError("removexattr", errno);
  ::removexattr(path.c_str(), kIdentityAttr);
  return {};
}

Result<std::string> ReadIdentity(const std::string& path, const std::string& idsDir, const Record& r) {
  if (!r.has(Record::kHasIdentity)) return std::string();
  if (r.has(Record::kSidecar)) {
    int fd = ::open((idsDir + "/" + r.idHex()).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return SysError("open", errno);
    std::string out(kMaxIdentity + 1, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    // Saved at once because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (n < 0) return SysError("read", e);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  bool present = false;
  auto [id, err] = getAttr(path, kIdentityAttr, present);
  if (err) return err;
  // The flags promised an inline identity, so its absence is an error here, unlike the empty
  // result given above when no identity is recorded.
  if (!present)
    return PlatformError("getxattr", static_cast<int32_t>(0x8007000D), "the placeholder's identity is missing");
  return id;
}

Error WriteIdentity(const std::string& path, const std::string& idsDir, Record& r, std::string_view identity) {
  if (identity.size() > kMaxIdentity)
    return PlatformError("identity", static_cast<int32_t>(0x80070057),
                         Format("an identity holds at most %zu bytes, this one has %zu", kMaxIdentity, identity.size()));
  std::string sidecar = idsDir + "/" + r.idHex();
  if (identity.size() > kInlineIdentity) {
    // 2048 bytes still fit inline and 2049 go to a file. A failed write returns before the old
    // attribute, the flags or the record have been touched.
    if (auto err = quelt::WriteFileAtomic(sidecar, identity, 0600)) return err;
    ::removexattr(path.c_str(), kIdentityAttr);
    r.set(Record::kSidecar, true);
  } else if (!identity.empty()) {
    if (::setxattr(path.c_str(), kIdentityAttr, identity.data(), identity.size(), 0) != 0)
      return SysError("setxattr", errno);
    // kSidecar still describes the previous placement at this point. It has to be tested before it
    // is cleared, or the old file would be left behind.
    if (r.has(Record::kSidecar)) ::unlink(sidecar.c_str());
    r.set(Record::kSidecar, false);
  } else {
    ::removexattr(path.c_str(), kIdentityAttr);
    if (r.has(Record::kSidecar)) ::unlink(sidecar.c_str());
    r.set(Record::kSidecar, false);
  }
  r.set(Record::kHasIdentity, !identity.empty());
  return WriteRecord(path, r);
}

Error WriteNewIdentityFd(int fd, const std::string& idsDir, Record& r, std::string_view identity) {
  if (identity.size() > kMaxIdentity)
    return PlatformError("identity", static_cast<int32_t>(0x80070057),
                         Format("an identity holds at most %zu bytes, this one has %zu", kMaxIdentity, identity.size()));
  // With no earlier placement to consult, the flags can be set up front. They stay changed in r
  // even when a write below fails.
  r.set(Record::kSidecar, identity.size() > kInlineIdentity);
  r.set(Record::kHasIdentity, !identity.empty());
  if (identity.size() > kInlineIdentity) {
    if (auto err = quelt::WriteFileAtomic(idsDir + "/" + r.idHex(), identity, 0600)) return err;
  } else if (!identity.empty()) {
    if (::fsetxattr(fd, kIdentityAttr, identity.data(), identity.size(), 0) != 0) return SysError("fsetxattr", errno);
  }
  return WriteRecordFd(fd, r);
}

void NewId(Record& r) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop carries
  // on from the bytes it already has until the whole id is filled.
  while (got < r.id.size()) {
    ssize_t n = ::getrandom(r.id.data() + got, r.id.size() - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
}

std::string StateWords(const Record& r, bool dir) {
  std::string s;
  auto add = [&](const char* w) {
    if (!s.empty()) s += ' ';
    s += w;
  };
  if (r.has(Record::kPlaceholder)) add("placeholder");
  if (r.has(Record::kSyncRoot)) add("sync-root");
  if (r.has(Record::kInSync)) add("in-sync");
  if (r.has(Record::kPartial)) add(dir ? "partial" : "partial");
  // Ranges are reported for files only. A partial placeholder file with [0, 4096) stored reads
  // "placeholder partial partially-on-disk", while a folder stops at "partial".
  if (!dir && r.has(Record::kPartial) && !r.onDisk.empty()) add("partially-on-disk");
  if (r.has(Record::kReadOnly)) add("read-only");
  return s;
}

}  // namespace quelt::drive::cfapi::store
