// The placeholder record kept with each stored file: what it is, whether it
// is in sync, which byte ranges are on disk, and where its identity lives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::drive::cfapi {

// Half-open byte ranges [start, end), sorted and merged.
class RangeSet {
 public:
  struct Span {
    int64_t start;
    int64_t end;
    bool operator==(const Span&) const = default;
  };
  void add(int64_t start, int64_t end);
  void remove(int64_t start, int64_t end);
  bool covers(int64_t start, int64_t end) const;
  bool overlaps(int64_t start, int64_t end) const;
  // The parts of [start, end) not in the set.
  std::vector<Span> missing(int64_t start, int64_t end) const;
  const std::vector<Span>& spans() const { return spans_; }
  bool empty() const { return spans_.empty(); }
  void clear() { spans_.clear(); }
  bool operator==(const RangeSet&) const = default;

 private:
  std::vector<Span> spans_;
};

struct Record {
  static constexpr uint8_t kPlaceholder = 0x1;
  static constexpr uint8_t kInSync = 0x2;
  static constexpr uint8_t kPartial = 0x4;  // files: not all on disk; folders: not listed
  static constexpr uint8_t kReadOnly = 0x8;
  static constexpr uint8_t kSyncRoot = 0x10;
  static constexpr uint8_t kSidecar = 0x20;  // the identity is a file in ids/
  static constexpr uint8_t kHasIdentity = 0x40;

  uint8_t flags = 0;
  std::array<uint8_t, 16> id{};
  RangeSet onDisk;  // files that are partial: what is hydrated

  bool has(uint8_t f) const { return (flags & f) != 0; }
  void set(uint8_t f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  std::string idHex() const;
};

// The record's stored form: version byte, flags, id, range count (u16), ranges
// (two u64 each, little endian). Ranges beyond the limit are dropped, the
// smallest first: they are fetched again, which is harmless for a file that
// nothing has changed locally.
constexpr size_t kMaxStoredRanges = 200;
std::string EncodeRecord(const Record& r);
std::optional<Record> DecodeRecord(std::string_view b);

// Identities up to this size are an extended attribute; longer ones a file.
constexpr size_t kInlineIdentity = 2048;

}  // namespace quelt::drive::cfapi
