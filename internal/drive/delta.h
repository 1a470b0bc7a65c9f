// Block deltas: which runs of a local file differ from the appliance's copy,
// and the body that carries them ("application/vnd.quelt.delta": per run a
// 64-bit big-endian offset and length, then the bytes; no header).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/phone/stream.h"

namespace quelt::drive {

constexpr int64_t kDeltaMinSize = 8 << 20;
constexpr double kDeltaMostShare = 0.6;
constexpr int64_t kDeltaRunHeader = 16;

struct DeltaSpan {
  int64_t Offset = 0;
  int64_t Length = 0;
  bool operator==(const DeltaSpan&) const = default;
};

struct DeltaPlan {
  int64_t bytes = 0;  // bytes of the file in the runs
  bool worth = false;
  std::vector<DeltaSpan> spans;
};

// The first 16 bytes of the SHA-256 of a block, in lower-case hex.
std::string blockDigest(std::string_view block);

// Compares the file open at fd (size bytes) block by block with the
// appliance's digests of a copy of applianceSize bytes; reads only blocks the
// appliance described.
Result<DeltaPlan> planDelta(int fd, int64_t size, int64_t blockSize, int64_t applianceSize,
                            const std::vector<std::string>& digests);

// The body for spans, read from fd run by run as it is sent.
phone::BodyStream deltaBody(int fd, std::vector<DeltaSpan> spans);

}  // namespace quelt::drive
