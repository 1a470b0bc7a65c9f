// The portable rules of the binding: fetch widening, the status table, the
// placeholder record's stored form, time conversion and the error text.
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/cfapi/record.h"

namespace quelt::drive::cfapi {
namespace {

// Each row gives a request, a file size and a widening, and the range WidenFetch must return. A
// range is an offset and a length, so the clamped row 8000+5000 starts at 4096 and ends at 10000,
// the file's size, which makes 5904 bytes rather than a multiple of 4096. A start past the end
// comes back unaligned with length 0.
TEST(Widen, AlignsWidensAndStopsAtTheEnd) {
  constexpr int64_t M = 1 << 20;
  struct Case {
    int64_t offset, length, size, widening;
    Range want;
  };
  const Case cases[] = {
      {5000, 100, 10000, 4096, {4096, 4096}},         // aligned to 4 KiB
      {8000, 5000, 10000, 4096, {4096, 5904}},        // end clamped, not raised
      {-5, 10, 10000, 4096, {0, 4096}},               // negative offset
      {20000, 10, 10000, 4096, {20000, 0}},           // past the end
      {0, 10, 0, 4096, {0, 0}},                       // empty file
      {4096000, 8192, 20 * M, 8 * M, {4096000, 8 * M}},
      {19 * M, M, 20 * M, 8 * M, {19 * M, M}},        // widening stops at the end
      {0, 100, 3000, 8 * M, {0, 3000}},               // small files whole
      {4095, 2, 100 * M, 8 * M, {0, 8 * M}},
  };
  for (const auto& c : cases) {
    Range r = WidenFetch(c.offset, c.length, c.size, c.widening);
    EXPECT_EQ(r.offset, c.want.offset) << c.offset << "+" << c.length;
    EXPECT_EQ(r.length, c.want.length) << c.offset << "+" << c.length;
  }
}

TEST(Statuses, MapToWhatApplicationsUnderstand) {
  EXPECT_EQ(ErrnoForStatus(kStatusSuccess), 0);
  EXPECT_EQ(ErrnoForStatus(kStatusCloudFileAccessDenied), EACCES);
  EXPECT_EQ(ErrnoForStatus(kStatusObjectNameNotFound), ENOENT);
  EXPECT_EQ(ErrnoForStatus(kStatusCloudFileNetworkUnavailable), ENETUNREACH);
  EXPECT_EQ(ErrnoForStatus(kStatusCloudFileRequestAborted), ECANCELED);
  EXPECT_EQ(ErrnoForStatus(kStatusCloudFileRequestTimeout), ETIMEDOUT);
  EXPECT_EQ(ErrnoForStatus(kStatusCloudFileUnsuccessful), EIO);
  // A status that has no named constant in this test falls back to EIO. The cast is needed because
  // the literal does not fit a signed 32-bit integer.
  EXPECT_EQ(ErrnoForStatus(static_cast<int32_t>(0xC0000001)), EIO);
}

TEST(Errors, CarryTheCallAndStatus) {
  Error err = PlatformError("CfConnectSyncRoot", kResultProviderNotRunning, "no provider is connected");
  EXPECT_EQ(err.message(), "CfConnectSyncRoot: 0x8007016A: no provider is connected");
  // ASSERT rather than EXPECT, because the next lines dereference the result.
  ASSERT_NE(AsCfError(err), nullptr);
  EXPECT_EQ(AsCfError(err)->call, "CfConnectSyncRoot");
  EXPECT_EQ(AsCfError(err)->status, kResultProviderNotRunning);
  // Comparing pointers shows that wrapping keeps the original error reachable in the chain, not a
  // copy of it.
  EXPECT_EQ(AsCfError(Wrapf(err, "connecting: %w")), AsCfError(err));
}

TEST(Record, RoundTripsAndRefusesDamage) {
  Record r;
  r.flags = Record::kPlaceholder | Record::kPartial | Record::kInSync;
  // Neighbouring bytes differ, so an id stored shifted or reordered would not compare equal.
  for (size_t i = 0; i < r.id.size(); ++i) r.id[i] = static_cast<uint8_t>(i * 7);
  r.onDisk.add(0, 8192);
  r.onDisk.add(1 << 23, (1 << 23) + 4096);
  std::string raw = EncodeRecord(r);
  EXPECT_LE(raw.size(), 64u) << "two ranges must fit in the inode";
  auto back = DecodeRecord(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, r.flags);
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->onDisk, r.onDisk);
  // A record one byte short is refused whole, not decoded up to the cut.
  EXPECT_FALSE(DecodeRecord(raw.substr(0, raw.size() - 1)));
  EXPECT_FALSE(DecodeRecord(""));
  std::string wrongVersion = raw;
  wrongVersion[0] = 9;
  EXPECT_FALSE(DecodeRecord(wrongVersion));

  // Too many ranges: the largest are kept; the rest are fetched again.
  Record many;
  // Ranges start 10000 apart and are 4096 long, so none touch and all 300 stay separate. Number
  // 150 is twice as long, 1500000 to 1508192, and must survive the trimming as the largest.
  for (int64_t i = 0; i < 300; ++i) many.onDisk.add(i * 10000, i * 10000 + 4096 + (i == 150 ? 4096 : 0));
  auto kept = DecodeRecord(EncodeRecord(many));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->onDisk.spans().size(), kMaxStoredRanges);
  EXPECT_TRUE(kept->onDisk.covers(1500000, 1500000 + 8192));
}

// Spans are half-open. Adding 10 to 20 joins both neighbours into one span, and after removing 5
// to 25 the set touches neither 5 nor 24, so overlaps(5, 25) is false while overlaps(4, 6) still
// finds byte 4.
TEST(Ranges, AddRemoveAndMissing) {
  RangeSet s;
  s.add(0, 10);
  s.add(20, 30);
  s.add(10, 20);
  EXPECT_EQ(s.spans().size(), 1u);
  s.remove(5, 25);
  EXPECT_EQ(s.spans(), (std::vector<RangeSet::Span>{{0, 5}, {25, 30}}));
  EXPECT_EQ(s.missing(0, 40), (std::vector<RangeSet::Span>{{5, 25}, {30, 40}}));
  EXPECT_TRUE(s.covers(25, 30));
  EXPECT_FALSE(s.covers(4, 6));
  EXPECT_TRUE(s.overlaps(4, 6));
  EXPECT_FALSE(s.overlaps(5, 25));
}

TEST(FileTime, ConvertsBothWays) {
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000LL);
  int64_t s = 0, ns = 0;
  // File times count 100 ns ticks, so the nanoseconds here are a multiple of 100; finer digits
  // could not survive the round trip.
  UnixFromFileTime(FileTimeFromUnix(1700000000, 123456700), s, ns);
  EXPECT_EQ(s, 1700000000);
  EXPECT_EQ(ns, 123456700);
}

}  // namespace
}  // namespace quelt::drive::cfapi
