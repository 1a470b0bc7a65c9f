// The parts of the binding that are the same on every platform: the error
// type, the status table, fetch widening and time conversion.
#include "internal/drive/cfapi/cfapi.h"

#include <algorithm>
#include <cerrno>

namespace quelt::drive::cfapi {

quelt::Error PlatformError(std::string call, int32_t status, std::string text) {
  // The message is built before call is moved into the CfError below, since the move leaves call
  // without a dependable value.
  std::string message = Format("%s: 0x%08X: %s", call.c_str(), static_cast<uint32_t>(status), text.c_str());
  return quelt::Error::WithDetail(std::move(message), CfError{std::move(call), status});
}

const CfError* AsCfError(const quelt::Error& err) { return quelt::As<CfError>(err); }

int ErrnoForStatus(int32_t status) {
  // The cast makes negative statuses match the unsigned literals. kStatusCloudFileUnsuccessful has
  // no case and becomes EIO through the default.
  switch (static_cast<uint32_t>(status)) {
    case 0:
      return 0;
    case 0xC000CF18:
      return EACCES;
    case 0xC0000034:
      return ENOENT;
    case 0xC000CF11:
      return ENETUNREACH;
    case 0xC000CF16:
      return ECANCELED;
    case 0xC000CF1F:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

Range WidenFetch(int64_t offset, int64_t length, int64_t size, int64_t widening) {
  constexpr int64_t kPage = 4096;
  if (offset < 0) offset = 0;
  if (length <= 0 || size <= 0 || offset >= size) return {offset, 0};
  // For offset 5000, length 100, size 10000 and widening 6000, start is 4096 and end 5100.
  // Widening rounds down to 4096, so end becomes 8192 and the result is {4096, 4096}.
  int64_t start = offset / kPage * kPage;
  int64_t end = std::min(offset + length, size);
  if (widening < kPage) widening = kPage;
  widening = widening / kPage * kPage;
  if (end - start < widening) end = start + widening;
  end = (end + kPage - 1) / kPage * kPage;
  end = std::min(end, size);
  return {start, end - start};
}

namespace {
constexpr int64_t kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns
}

int64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  return seconds * 10000000LL + nanoseconds / 100 + kEpochDifference;
}

void UnixFromFileTime(int64_t fileTime, int64_t& seconds, int64_t& nanoseconds) {
  int64_t t = fileTime - kEpochDifference;
  seconds = t / 10000000LL;
  int64_t rest = t % 10000000LL;
  // Division truncates toward zero, so times before 1970 leave a negative rest. With t = -1,
  // seconds 0 and rest -1 become seconds -1 and rest 9999999, which gives 999999900 nanoseconds.
  if (rest < 0) rest += 10000000LL, --seconds;
  nanoseconds = rest * 100;
}

}  // namespace quelt::drive::cfapi
