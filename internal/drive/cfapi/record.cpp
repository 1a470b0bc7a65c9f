/*
 * Keeps a sorted list of half-open byte ranges and turns a record that holds one into a compact
 * byte string and back. The list is rebuilt on each change, and the queries lean on two properties
 * of it: spans are in offset order, and spans that touch have been joined. Decoding checks the
 * total length and each range, then passes the ranges through add, so the list comes out sorted
 * and merged whatever order the bytes had.
 */
#include "internal/drive/cfapi/record.h"

#include <algorithm>

namespace quelt::drive::cfapi {

void RangeSet::add(int64_t start, int64_t end) {
  if (start >= end) return;
  std::vector<Span> out;
  out.reserve(spans_.size() + 1);
  bool placed = false;
  for (const auto& s : spans_) {
    // Strict comparisons here and below send spans that merely touch to the merge: with [0, 10)
    // stored, adding [10, 20) leaves the single span [0, 20).
    if (s.end < start) {
      out.push_back(s);
    } else if (end < s.start) {
      if (!placed) out.push_back({start, end}), placed = true;
      out.push_back(s);
    } else {
      start = std::min(start, s.start);
      end = std::max(end, s.end);
    }
  }
  if (!placed) out.push_back({start, end});
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  spans_ = std::move(out);
}

void RangeSet::remove(int64_t start, int64_t end) {
  if (start >= end) return;
  std::vector<Span> out;
  for (const auto& s : spans_) {
    if (s.end <= start || end <= s.start) {
      out.push_back(s);
      continue;
    }
    // A removal inside a span keeps both ends: taking [4, 6) out of [0, 10) leaves [0, 4) and [6,
    // 10).
    if (s.start < start) out.push_back({s.start, start});
    if (end < s.end) out.push_back({end, s.end});
  }
  spans_ = std::move(out);
}

bool RangeSet::covers(int64_t start, int64_t end) const {
  if (start >= end) return true;
  for (const auto& s : spans_) {
    // Testing one span at a time is enough because add joins neighbours, so a range that is fully
    // present never lies across two spans.
    if (s.start <= start && end <= s.end) return true;
  }
  return false;
}

bool RangeSet::overlaps(int64_t start, int64_t end) const {
  for (const auto& s : spans_) {
    if (s.start < end && start < s.end) return true;
  }
  return false;
}

std::vector<RangeSet::Span> RangeSet::missing(int64_t start, int64_t end) const {
  std::vector<Span> out;
  // The first byte not yet accounted for. With [2, 4) and [6, 8) stored, asking for [0, 10) yields
  // [0, 2), [4, 6) and [8, 10).
  int64_t at = start;
  for (const auto& s : spans_) {
    if (s.end <= at) continue;
    if (s.start >= end) break;
    if (s.start > at) out.push_back({at, s.start});
    at = std::max(at, s.end);
    if (at >= end) break;
  }
  if (at < end) out.push_back({at, end});
  return out;
}

std::string Record::idHex() const {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

namespace {
constexpr uint8_t kVersion = 1;

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint64_t getU64(std::string_view b, size_t at) {
  uint64_t v = 0;
  // The inner cast stops a byte of 0x80 or more from being sign-extended over the higher bytes.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
}  // namespace

std::string EncodeRecord(const Record& r) {
  std::vector<RangeSet::Span> spans = r.onDisk.spans();
  if (spans.size() > kMaxStoredRanges) {
    std::sort(spans.begin(), spans.end(),
              [](const RangeSet::Span& a, const RangeSet::Span& b) { return a.end - a.start > b.end - b.start; });
    spans.resize(kMaxStoredRanges);
    std::sort(spans.begin(), spans.end(), [](const RangeSet::Span& a, const RangeSet::Span& b) { return a.start < b.start; });
  }
  std::string out;
  out += static_cast<char>(kVersion);
  out += static_cast<char>(r.flags);
  out.append(reinterpret_cast<const char*>(r.id.data()), r.id.size());
  out += static_cast<char>(spans.size() & 0xFF);
  out += static_cast<char>(spans.size() >> 8);
  for (const auto& s : spans) {
    putU64(out, static_cast<uint64_t>(s.start));
    putU64(out, static_cast<uint64_t>(s.end));
  }
  return out;
}

std::optional<Record> DecodeRecord(std::string_view b) {
  if (b.size() < 20 || static_cast<uint8_t>(b[0]) != kVersion) return std::nullopt;
  Record r;
  r.flags = static_cast<uint8_t>(b[1]);
  std::copy(b.begin() + 2, b.begin() + 18, reinterpret_cast<char*>(r.id.data()));
  size_t n = static_cast<uint8_t>(b[18]) | (static_cast<size_t>(static_cast<uint8_t>(b[19])) << 8);
  // The fixed part takes 20 bytes and each range 16, so a count of two needs exactly 52. Trailing
  // bytes are refused just like missing ones.
  if (b.size() != 20 + n * 16) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    auto start = static_cast<int64_t>(getU64(b, 20 + i * 16));
    auto end = static_cast<int64_t>(getU64(b, 28 + i * 16));
    if (start < 0 || end < start) return std::nullopt;
    r.onDisk.add(start, end);
  }
  return r;
}

}  // namespace quelt::drive::cfapi
