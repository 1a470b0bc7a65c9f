// Deltas planned against the appliance's digests, and the body applied the
// way the appliance applies it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/drive/delta.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 4 * kMiB;

// Repeatable test data: the same n and seed give the same string, so a file can be rebuilt for
// comparison.
std::string bytes(int64_t n, char seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 131 + seed) ^ (i >> 12));
  return s;
}

// One digest per block; substr stops at the end of data, so the last may cover a short block. 9
// MiB in 4 MiB blocks gives three digests, the third over 1 MiB.
std::vector<std::string> digests(const std::string& data, int64_t block) {
  std::vector<std::string> out;
  for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += block)
    out.push_back(blockDigest(std::string_view(data).substr(static_cast<size_t>(off), static_cast<size_t>(block))));
  return out;
}

// What the receiver does: the base, each run written at its offset, cut or
// grown to the new size.
std::string apply(std::string base, const std::string& body, int64_t newSize) {
  size_t p = 0;
  // The cast to uint8_t matters: a plain char of 0x80 or above could be sign-extended and set the
  // higher bits of v.
  auto be64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(body[at + i]);
    return v;
  };
  // Resizing comes before the copying, so that runs beyond the old end have room to land in.
  base.resize(static_cast<size_t>(newSize));
  while (p < body.size()) {
    // EXPECT_ checks record a failure and carry on; they do not stop the copy below.
    EXPECT_GE(body.size() - p, 16u);
    uint64_t off = be64(p), len = be64(p + 8);
    p += 16;
    EXPECT_LE(p + len, body.size());
    EXPECT_LE(off + len, static_cast<uint64_t>(newSize));
    std::memcpy(base.data() + off, body.data() + p, len);
    p += len;
  }
  return base;
}

// Drains the body the way a sender would, until a read returns 0. An error ends the loop too,
// leaving out short.
std::string readAll(phone::BodyStream& body) {
  std::string out;
  char buf[7000];  // not a multiple of anything, so headers split across reads
  while (true) {
    auto [n, err] = body.read(buf, sizeof buf);
    EXPECT_FALSE(err) << err.message();
    if (err || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Gives each test real files to read from. The descriptors stay open until TearDown because
// planDelta and deltaBody both work on the open file.
class DeltaTest : public ::testing::Test {
 protected:
  int file(const std::string& data) {
    // The counter gives every file of a test its own name, so a later one does not truncate an
    // earlier one.
    std::string path = dir / ("f" + std::to_string(n++));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  testutil::TempDir dir;
  std::vector<int> fds;
  int n = 0;
};

TEST_F(DeltaTest, PlansTheChangedBlocks) {
  // Flips bits in byte 17 of each listed block. XOR with a nonzero value is certain to alter the
  // byte, and s is a copy, so the original stays usable as the appliance's version.
  auto change = [](std::string s, std::vector<int64_t> blocks) {
    for (int64_t b : blocks) s[static_cast<size_t>(b * kBlock + 17)] ^= 0x5a;
    return s;
  };
  std::string ten = bytes(10 * kMiB, 1), twenty = bytes(20 * kMiB, 2), eight = bytes(8 * kMiB, 3);
  std::string seven = bytes(7 * kMiB, 4);
  struct Case {
    const char* name;
    std::string before, after;
    bool worth;
    std::vector<DeltaSpan> spans;
  };
  // With 4 MiB blocks, 10 MiB splits into 4, 4 and 2. Changing block 0 sends 4 of 10 MiB, 40%,
  // which is under the 60% limit; changing blocks 0 and 1 sends 80%, which is over it. The 7 MiB
  // file falls below the 8 MiB minimum whatever changed.
  std::vector<Case> cases = {
      {"first block of 10 MiB", ten, change(ten, {0}), true, {{0, kBlock}}},
      {"grown 8 to 9 MiB", eight, eight + bytes(kMiB, 9), true, {{8 * kMiB, kMiB}}},
      {"shrank", ten, ten.substr(0, 9 * kMiB), false, {}},
      {"7 MiB", seven, change(seven, {0}), false, {}},
      {"more than 60%", ten, change(ten, {0, 1}), false, {}},
      {"unchanged 20 MiB", twenty, twenty, true, {}},
      {"blocks 1 and 2", twenty, change(twenty, {1, 2}), true, {{kBlock, 2 * kBlock}}},
      {"blocks 1 and 3", twenty, change(twenty, {1, 3}), true, {{kBlock, kBlock}, {3 * kBlock, kBlock}}},
      {"last short block", twenty + bytes(kMiB, 5), change(twenty + bytes(kMiB, 5), {5}), true,
       {{5 * kBlock, kMiB}}},
  };
  for (const auto& c : cases) {
    int fd = file(c.after);
    int64_t size = static_cast<int64_t>(c.after.size());
    auto [plan, err] = planDelta(fd, size, kBlock, static_cast<int64_t>(c.before.size()), digests(c.before, kBlock));
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(plan.worth, c.worth) << c.name;
    EXPECT_EQ(plan.spans, c.spans) << c.name;
    // A plan that is not worth sending has no spans, so there is no body to check.
    if (!plan.worth) continue;
    int64_t sum = 0;
    for (auto& s : plan.spans) sum += s.Length;
    EXPECT_EQ(plan.bytes, sum) << c.name;
    auto body = deltaBody(fd, plan.spans);
    std::string wire = readAll(body);
    EXPECT_EQ(static_cast<int64_t>(wire.size()), body.length) << c.name;
    // The header size is written out as 16 here, so changing kDeltaRunHeader alone makes this
    // fail.
    EXPECT_EQ(static_cast<int64_t>(wire.size()), sum + 16 * static_cast<int64_t>(plan.spans.size())) << c.name;
    // The comparison sits inside EXPECT_TRUE, so a failure does not print megabytes of both
    // strings.
    EXPECT_TRUE(apply(c.before, wire, size) == c.after) << c.name << ": the delta does not rebuild the file";
  }
}

// Covers a zero block size, an empty digest list and a file shorter than stated. In the last, the
// third block should hold 4 MiB but the file ends after 2, so the short read drops the plan.
TEST_F(DeltaTest, NothingToCompareIsNotWorthIt) {
  std::string ten = bytes(10 * kMiB, 1);
  int fd = file(ten);
  auto d = digests(ten, kBlock);
  EXPECT_FALSE(planDelta(fd, 10 * kMiB, 0, 10 * kMiB, d).value.worth);
  EXPECT_FALSE(planDelta(fd, 10 * kMiB, kBlock, 10 * kMiB, {}).value.worth);
  // The file is shorter than its size says (cut under the plan).
  EXPECT_FALSE(planDelta(fd, 12 * kMiB, kBlock, 12 * kMiB, digests(ten + bytes(2 * kMiB, 3), kBlock)).value.worth);
}

TEST_F(DeltaTest, BodyFailsWhenTheFileShrinksUnderIt) {
  std::string ten = bytes(10 * kMiB, 1);
  int fd = file(ten);
  // The body is built while the file still has all 10 MiB; the cut comes before the first read.
  auto body = deltaBody(fd, {{8 * kMiB, 2 * kMiB}});
  ASSERT_EQ(::ftruncate(fd, 9 * kMiB), 0);
  std::string buf(4 * kMiB, '\0');
  Error err;
  // The first read has room for the header and the whole 2 MiB run, finds only 1 MiB left and must
  // fail. The check for 0 ends the loop if a body wrongly finishes without an error.
  while (!err) {
    auto r = body.read(buf.data(), buf.size());
    err = r.err;
    if (!err && r.value == 0) break;
  }
  EXPECT_TRUE(err) << "a short body was sent as if whole";
}

// The expected values are the well-known SHA-256 results for these inputs, cut to 32 hex digits.
TEST(BlockDigest, IsTheFirstHalfOfSha256InHex) {
  EXPECT_EQ(blockDigest("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(blockDigest(""), "e3b0c44298fc1c149afbf4c8996fb924");
}

}  // namespace
}  // namespace quelt::drive
