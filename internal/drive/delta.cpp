/*
 * Finds the byte runs of a local file that differ from the appliance's block digests and streams
 * those runs as an upload body. planDelta yields spans in file order, and deltaBody turns them
 * into a header and bytes per run. Both read through the caller's descriptor and neither closes
 * it, so it must stay open until the body has been read. A file that has become too short by then
 * makes the read fail.
 */
#include "internal/drive/delta.h"

#include <cstring>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/drive/store.h"

namespace quelt::drive {

namespace {

// Reads up to n bytes at off; fewer only at the end of the file.
Result<size_t> readAt(int fd, char* buf, size_t n, int64_t off) {
  // One read may return less than asked, so reading resumes after the bytes already held until n
  // are in or a read returns 0.
  size_t got = 0;
  while (got < n) {
    auto [r, err] = StoredReadAt(fd, buf + got, n - got, off + static_cast<int64_t>(got), "");
    if (err) return err;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void putBE64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

std::string blockDigest(std::string_view block) {
  Sha256Digest d = Sha256(block);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

Result<DeltaPlan> planDelta(int fd, int64_t size, int64_t blockSize, int64_t applianceSize,
                            const std::vector<std::string>& digests) {
  DeltaPlan plan;
  // The default plan has worth false and no spans. A zero block size has to stop here, because the
  // loop below would never advance.
  if (blockSize <= 0 || digests.empty() || size < kDeltaMinSize || size < applianceSize) return plan;
  std::string buf;
  for (int64_t j = 0; j * blockSize < size; ++j) {
    int64_t off = j * blockSize;
    int64_t len = std::min(blockSize, size - off);
    bool changed = true;
    // Blocks past the last digest count as changed without being read: with 4 MiB blocks and two
    // digests, a 9 MiB file gets its last 1 MiB sent.
    if (static_cast<size_t>(j) < digests.size()) {
      buf.resize(static_cast<size_t>(len));
      auto [got, err] = readAt(fd, buf.data(), buf.size(), off);
      if (err) return err;
      if (static_cast<int64_t>(got) < len) return DeltaPlan{};
      changed = blockDigest(buf) != digests[static_cast<size_t>(j)];
    }
    if (!changed) continue;
    // Touching blocks share one run and one header: changed blocks 1 and 2 of 4 MiB become offset
    // 4 MiB, length 8 MiB.
    if (!plan.spans.empty() && plan.spans.back().Offset + plan.spans.back().Length == off)
      plan.spans.back().Length += len;
    else
      plan.spans.push_back(DeltaSpan{off, len});
    plan.bytes += len;
  }
  if (static_cast<double>(plan.bytes) > kDeltaMostShare * static_cast<double>(size)) {
    plan.worth = false;
    plan.spans.clear();
    return plan;
  }
  // An unchanged file also ends here, worth true with no spans.
  plan.worth = true;
  return plan;
}

phone::BodyStream deltaBody(int fd, std::vector<DeltaSpan> spans) {
  struct State {
    std::vector<DeltaSpan> spans;
    size_t run = 0;
    // After 10 header bytes have gone out pos is -6, so the next copy starts at header byte 16 - 6
    // = 10.
    int64_t pos = -kDeltaRunHeader;  // inside the current run; negative: in its header
  };
  auto st = std::make_shared<State>();
  int64_t length = 0;
  for (auto& s : spans) length += kDeltaRunHeader + s.Length;
  // The lengths are summed first, since the move empties spans.
  st->spans = std::move(spans);
  phone::BodyStream body;
  body.length = length;
  body.read = [fd, st](char* buf, size_t n) -> Result<size_t> {
    size_t out = 0;
    while (out < n && st->run < st->spans.size()) {
      const DeltaSpan& s = st->spans[st->run];
      if (st->pos < 0) {
        char head[kDeltaRunHeader];
        putBE64(head, static_cast<uint64_t>(s.Offset));
        putBE64(head + 8, static_cast<uint64_t>(s.Length));
        size_t from = static_cast<size_t>(kDeltaRunHeader + st->pos);
        size_t k = std::min(n - out, static_cast<size_t>(kDeltaRunHeader) - from);
        std::memcpy(buf + out, head + from, k);
        out += k;
        st->pos += static_cast<int64_t>(k);
        continue;
      }
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n - out), s.Length - st->pos));
      if (k > 0) {
        auto [got, err] = readAt(fd, buf + out, k, s.Offset + st->pos);
        if (err) return err;
        // The file shrank under the upload: the body would lie about it.
        if (got < k) return Error::New("the file shrank while it was being sent");
        out += got;
        st->pos += static_cast<int64_t>(got);
      }
      // Also steps past a run of length 0, which sends its header and no bytes.
      if (st->pos >= s.Length) {
        ++st->run;
        st->pos = -kDeltaRunHeader;
      }
    }
    return out;
  };
  return body;
}

}  // namespace quelt::drive
