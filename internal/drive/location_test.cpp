/*
 * Tables of cases pin down the pure parts of the drive: paths and locations, the identity bytes,
 * scratch names, page alignment, batches of placeholders and the status for each kind of error.
 * They need no mount, appliance or files, since each test feeds values straight to a function. The
 * identity layout is checked byte for byte as well as by a round trip, because encoder and decoder
 * could otherwise change together unnoticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/drive/location.h"
#include "internal/drive/provider.h"

namespace quelt::drive {
namespace {

using namespace std::string_literals;

// Every path is located below a root with a trailing slash, which has to make no difference. Good
// paths are then turned back with Local and compared in tidied form: "Docs/a//b/" comes back as
// "Docs/a/b". joinSegments also drops the leading slash, so the check puts it back.
TEST(LocationTest, LocateAndLocal) {
  struct Case {
    std::string path;
    bool ok;
    Location want;
  } cases[] = {
      {"/home/ann/Quelt", true, {}},
      {"/home/ann/Quelt/", true, {}},
      {"/home/ann/Quelt/Docs", true, {"Docs", ""}},
      {"/home/ann/Quelt/Docs/a//b/", true, {"Docs", "a/b"}},
      {"/home/ann/Quelt/Docs/a b/c.txt", true, {"Docs", "a b/c.txt"}},
      // Names are compared as the file system does: case matters here.
      {"/home/ann/quelt/Docs", false, {}},
      {"/home/ann/Quelt2/Docs", false, {}},
      {"/home/ann/QueltDocs", false, {}},
      {"/home/ann", false, {}},
      {"/home/ann/Quelt//Docs", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto [at, err] = Locate("/home/ann/Quelt/", c.path);
    if (!c.ok) {
      // Both the identity of the error and its text are checked, so a new error with the same
      // words would fail.
      EXPECT_TRUE(Is(err, ErrNotInRoot)) << c.path;
      EXPECT_EQ(err.message(), "this path is not inside the sync root");
      continue;
    }
    ASSERT_FALSE(err) << c.path << ": " << err.message();
    EXPECT_EQ(at, c.want) << c.path;
    // And back: the local path of a location is the path it came from.
    EXPECT_EQ(Local("/home/ann/Quelt/", at), joinSegments(c.path).insert(0, "/")) << c.path;
  }
  // An empty root is refused for any path, or every absolute path would seem to lie below it.
  EXPECT_TRUE(Is(Locate("", "/x").err, ErrNotInRoot));
}

TEST(LocationTest, Parts) {
  Location root, share{"Docs", ""}, top{"Docs", "a.txt"}, deep{"Docs", "a/b/c.txt"};
  EXPECT_TRUE(root.IsRoot());
  EXPECT_TRUE(share.IsShareRoot());
  EXPECT_FALSE(top.IsShareRoot());
  EXPECT_EQ(share.Name(), "Docs");
  EXPECT_EQ(deep.Name(), "c.txt");
  // The share folder's parent is the root, not an error, so climbing from any file ends there.
  EXPECT_EQ(share.Parent(), root);
  EXPECT_EQ(top.Parent(), share);
  EXPECT_EQ(deep.Parent(), (Location{"Docs", "a/b"}));
  EXPECT_EQ(describe(root), "(root)");
  EXPECT_EQ(describe(share), "Docs");
  EXPECT_EQ(describe(deep), "Docs/a/b/c.txt");
  // Case is ignored for this name, unlike in Locate. The second path lacks the dollar sign and
  // does not count.
  EXPECT_TRUE(inRecycleBin("/home/ann/Quelt/$Recycle.Bin/x"));
  EXPECT_FALSE(inRecycleBin("/home/ann/Quelt/Docs/recycle.bin"));
}

TEST(LocationTest, ValidNamesAndLocations) {
  // The limit is 64 segments inside the share, with the share itself not counted. path64 sits
  // exactly on it and path65 adds one more.
  std::string path64, path65;
  for (int i = 0; i < 64; ++i) path64 += (i ? "/" : "") + "s"s;
  path65 = path64 + "/s";
  struct Case {
    Location at;
    bool ok;
  } cases[] = {
      {{}, true},
      {{"Docs", ""}, true},
      {{"Docs", "a/b.txt"}, true},
      {{"Docs", path64}, true},
      {{"Docs", path65}, false},
      {{"admin$", ""}, false},
      {{"Docs", std::string(255, 'x')}, true},
      {{"Docs", std::string(256, 'x')}, false},
      {{"Docs", "a/../b"}, false},
      {{"Docs", "a/./b"}, false},
      {{"Docs", "a//b"}, false},
      {{"Docs", "a\\b"}, false},
      {{"Docs", "a\0b"s}, false},
      {{"..", ""}, false},
  };
  // Dots, doubled slashes, backslashes and NULs are refused rather than tidied. A name of 255
  // bytes passes and one of 256 fails, so both sides of the limit are covered.
  for (const auto& c : cases) EXPECT_EQ(ValidLocation(c.at), c.ok) << describe(c.at);
}

TEST(IdentityTest, EncodesAndDecodes) {
  // The layout other versions of the client read and write.
  EXPECT_EQ(encodeIdentity({"Docs", "a/b.txt", 1700000000, 42, "7f3a"}), "2\0" "1700000000\0" "42\0" "7f3a\0" "Docs\0" "a/b.txt"s);
  // The literals are split after each \0 because a digit following it would be read as part of an
  // octal escape. The s suffix keeps the NULs, which a plain C string would end at. With no
  // version the form is 1, and the empty path still leaves its separator after Docs.
  EXPECT_EQ(encodeIdentity({"Docs", "", 0, 0, ""}), "1\0" "0\0" "0\0" "Docs\0"s);
  EXPECT_EQ(encodeIdentity({"Docs", "x", -5, 3, ""}), "1\0" "-5\0" "3\0" "Docs\0" "x"s);

  // The three cases cover a share folder, a file with a version, and the outer values: a time
  // before 1970 and the largest size an int64_t holds.
  for (Identity id : {Identity{"Docs", "", 0, 0, ""}, Identity{"Docs", "a/b.txt", 1700000000, 42, "7f3a"},
                      Identity{"D", "x", -1, INT64_MAX, ""}}) {
    Identity back;
    ASSERT_TRUE(decodeIdentity(encodeIdentity(id), back)) << id.share << "/" << id.path;
    EXPECT_EQ(back.share, id.share);
    EXPECT_EQ(back.path, id.path);
    EXPECT_EQ(back.mtime, id.mtime);
    EXPECT_EQ(back.size, id.size);
    EXPECT_EQ(back.version, id.version);
  }

  // What cannot be encoded gives nothing.
  EXPECT_EQ(encodeIdentity({"Docs", "a", 1, 1, "v\0x"s}), "");
  // The path alone is longer than the 4096 bytes an identity may have. It gives an empty result,
  // not a shortened path that would name another file.
  EXPECT_EQ(encodeIdentity({"Docs", std::string(5000, 'a'), 1, 1, "v"}), "");
  EXPECT_EQ(encodeIdentity({"Docs", "a\0b"s, 1, 1, ""}), "");

  // The last two texts fail on numbers: twenty nines do not fit an int64_t, and the final one has
  // five sound fields but is 11 + 4096 = 4107 bytes long.
  const std::string bad[] = {
      "",
      "unknown",
      "2\0" "1\0" "2\0" "\0" "Docs\0" "a"s,      // form 2 with no version
      "1\0" "1\0" "2\0" "v\0" "Docs\0" "a"s,     // form 1 with six fields
      "1\0" "1\0" "2\0" "Docs"s,                 // four fields
      "1\0" "x\0" "2\0" "Docs\0" "a"s,           // a time that is no number
      "1\0" "1\0" "2 \0" "Docs\0" "a"s,          // a size with a space
      "1\0" "1\0" "\0" "Docs\0" "a"s,            // an empty size
      "1\0" "1\0" "2\0" "\0" "a"s,               // no share
      "3\0" "1\0" "2\0" "Docs\0" "a"s,           // an unknown form
      "1\0" "99999999999999999999\0" "2\0" "Docs\0" "a"s,
      "1\0" "1\0" "2\0" "Docs\0"s + std::string(4096, 'a'),
  };
  for (const auto& b : bad) {
    Identity id;
    EXPECT_FALSE(decodeIdentity(b, id)) << testing::PrintToString(b);
  }
}

// Near misses stand beside the matches: seven and nine characters around the rule for eight,
// "49130" beside "4913", and "~x.tmp.txt", whose ".tmp" is not at the end. The owner files
// "~$report.docx" and ".~lock.report.odt#" must stay visible.
TEST(NamesTest, ScratchNames) {
  struct Case {
    const char* name;
    bool scratch;
  } cases[] = {
      {"~WRL0001.tmp", true}, {"A1B2C3D4", true},       {"A1B2C3D4.TMP", true},  {"thumbs.DB", true},
      {"a1b2c3d4.tmp", false}, {"~$report.docx", false}, {".~lock.report.odt#", false},
      {"report.tmp", false},   {"A1B2C3D", false},       {"A1B2C3D4G", false},   {"~x.tmp.txt", false},
      {"4913", true},          {".goutputstream-QX81K2", true}, {".notes.txt.swp", true}, {".notes.txt.swx", true},
      {"notes.txt~", true},    {".#notes.txt", true},    {"#notes.txt#", true},  {"notes.txt.kate-swp", true},
      {"lu12345abc.tmp", true}, {"49130", false},        {"~", false},           {"swp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transientName(c.name), c.scratch) << c.name;
}

TEST(HydrationTest, RangesAlignToPages) {
  // The first case shows both roundings: bytes 5000 to 5100 lie in the page from 4096 to 8192, so
  // 4096 bytes are fetched. In the second the wanted end, 13000, is cut to 10000, leaving 10000 -
  // 4096 = 5904. The INT64_MAX case would overflow if offset and length were added before the cut.
  struct Case {
    int64_t offset, length, size, wantOffset, wantLength;
  } cases[] = {
      {5000, 100, 10000, 4096, 4096},
      {8000, 5000, 10000, 4096, 5904},  // the end stops at the end of the file
      {-10, 100, 10000, 0, 4096},
      {10000, 100, 10000, 10000, 0},    // beyond the end: nothing to fetch
      {0, 100, 0, 0, 0},                // an empty file
      {0, 0, 10000, 0, 0},
      {4096, 4096, 1 << 20, 4096, 4096},
      {0, INT64_MAX, 10000, 0, 10000},
  };
  for (const auto& c : cases) {
    cfapi::Range r = alignFetch(c.offset, c.length, c.size);
    EXPECT_EQ(r.length, c.wantLength) << c.offset << "+" << c.length << " of " << c.size;
    // An empty range has no meaningful start, and alignFetch returns it unaligned, so the offset
    // is compared only when there is something to fetch.
    if (c.wantLength > 0) {
      EXPECT_EQ(r.offset, c.wantOffset) << c.offset << "+" << c.length << " of " << c.size;
    }
  }
}

TEST(PopulationTest, ListingsGoInBatches) {
  auto b = splitBatches(1100);
  // Batches hold at most 512 entries, so 1100 become 512, 512 and 76. Only the final one carries
  // the last mark.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].first, 0u);
  EXPECT_EQ(b[0].count, 512u);
  EXPECT_EQ(b[1].first, 512u);
  EXPECT_EQ(b[1].count, 512u);
  EXPECT_EQ(b[2].first, 1024u);
  EXPECT_EQ(b[2].count, 76u);
  EXPECT_FALSE(b[0].last || b[1].last);
  EXPECT_TRUE(b[2].last);

  // An exact multiple must mark its full batch as last and add no empty one after it.
  auto exact = splitBatches(512);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_TRUE(exact[0].last);

  // An empty folder still gives one batch, marked last, so there is something to end the listing
  // with.
  auto empty = splitBatches(0);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].count, 0u);
  EXPECT_TRUE(empty[0].last);
}

TEST(PopulationTest, EntriesBecomePlaceholders) {
  const int64_t now = cfapi::FileTimeFromUnix(1800000000, 0);
  // Folders get no version, and files get one made from their time, so a.txt ends up with
  // "v1700000000".
  auto entry = [](std::string name, std::string kind, int64_t size, int64_t mtime, bool stat) {
    phone::DriveEntry e;
    e.Name = std::move(name);
    e.Kind = std::move(kind);
    e.Size = size;
    e.MTime = mtime;
    e.Stat = stat;
    e.Version = e.Kind == "dir" ? "" : "v" + std::to_string(mtime);
    return e;
  };
  // Eight entries go in and four come out. "THUMBS.DB" is dropped as a file while the folder
  // "Thumbs.db" stays, so the kind counts as well as the name.
  std::vector<phone::DriveEntry> listed = {
      entry("a.txt", "file", 42, 1700000000, true),
      entry("THUMBS.DB", "file", 1, 1, true),
      entry("Thumbs.db", "dir", 0, 1, true),
      entry("link", "link", 0, 1, true),
      entry("bad/name", "file", 1, 1, true),
      entry(std::string(256, 'x'), "file", 1, 1, true),
      entry("nostat", "file", 7, 1700000000, false),
      entry("zero", "file", 7, 0, true),
  };
  listed[0].ReadOnly = true;
  std::vector<std::string> logged;
  auto got = buildBatch(withoutSystemFiles(listed), "Docs", "sub", now,
                        [&](std::string_view m) { logged.emplace_back(m); });
  std::vector<std::string> names;
  for (auto& p : got) names.push_back(p.relativeFileName);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "Thumbs.db", "nostat", "zero"}));
  // Four entries were dropped but only two lines logged: not every omission is reported.
  EXPECT_EQ(logged.size(), 2u);

  const auto& a = got[0];
  EXPECT_EQ(a.fsMetadata.fileSize, 42);
  EXPECT_EQ(a.fsMetadata.basicInfo.lastWriteTime, cfapi::FileTimeFromUnix(1700000000, 0));
  // The read-only mark set on the first entry above is added to the normal attribute and does not
  // replace it.
  EXPECT_EQ(a.fsMetadata.basicInfo.fileAttributes, cfapi::kAttributeNormal | cfapi::kAttributeReadOnly);
  EXPECT_EQ(a.flags, cfapi::kPlaceholderCreateFlagMarkInSync);
  Identity id;
  ASSERT_TRUE(decodeIdentity(a.fileIdentity, id));
  EXPECT_EQ(id.share, "Docs");
  EXPECT_EQ(id.path, "sub/a.txt");
  EXPECT_EQ(id.version, "v1700000000");
  EXPECT_EQ(got[1].fsMetadata.basicInfo.fileAttributes, cfapi::kAttributeDirectory);
  EXPECT_EQ(got[1].fsMetadata.fileSize, 0);
  // Without a time from the appliance the listing's time stands in.
  EXPECT_EQ(got[2].fsMetadata.basicInfo.creationTime, now);
  EXPECT_EQ(got[3].fsMetadata.basicInfo.lastWriteTime, now);

  // At the top of a share the identity's path is the name alone.
  auto top = buildBatch({entry("t", "file", 1, 5, true)}, "Docs", "", now, nullptr);
  // An empty folder path must not leave a slash before the name, or the identity would name a path
  // that differs from the listed one.
  ASSERT_TRUE(decodeIdentity(top[0].fileIdentity, id));
  EXPECT_EQ(id.path, "t");
}

// Wrapped errors must map like the bare ones, as the denied and cancelled cases show with added
// text around them. An error with no status of its own gets the general failure, the same as a
// conflict.
TEST(StatusTest, ErrorsMapToStatuses) {
  struct Case {
    Error err;
    int32_t status;
  } cases[] = {
      {Error(), cfapi::kStatusSuccess},
      {Wrapf(phone::ErrDriveDenied, "x: %w"), cfapi::kStatusCloudFileAccessDenied},
      {phone::ErrDriveNotFound, cfapi::kStatusObjectNameNotFound},
      {phone::ErrDriveUnavailable, cfapi::kStatusCloudFileNetworkUnavailable},
      {Wrapf(ErrCanceled, "cannot reach the appliance at x: %w"), cfapi::kStatusCloudFileRequestAborted},
      {ErrDeadlineExceeded, cfapi::kStatusCloudFileRequestTimeout},
      {phone::DriveConflict(std::nullopt), cfapi::kStatusCloudFileUnsuccessful},
      {Error::New("anything"), cfapi::kStatusCloudFileUnsuccessful},
  };
  for (const auto& c : cases) EXPECT_EQ(statusFor(c.err), c.status) << c.err.message();
}

}  // namespace
}  // namespace quelt::drive
