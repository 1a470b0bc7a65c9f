// The diagnostic report: what it reads from mountinfo and the bookmarks,
// how entries are named, and the listing of a folder.
#include "internal/drive/diagnostics.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/syncroot.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

// Runs parts of the diagnostic report and checks the lines they write, mostly word for word.
// Captured gathers these lines: func() hands out a callback that appends to its vector, so a
// report runs first and the lines are checked afterwards. The callback holds a pointer to its
// Captured, which must therefore outlive it and stay where it is. The parsing tests work on fixed
// text and the listing test on a temporary folder, while the fixture registers a real sync root
// below a temporary home and needs usable FUSE.
struct Captured {
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// The fields before the lone dash vary in number: the first line has shared:1 there and the cut\04
// line has nothing. The type must therefore be found from the dash and not by a fixed position.
TEST(Diagnostics, MountinfoFindsTheMountAtExactlyThePath) {
  const std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:50 / /home/anna/Quelt rw,nosuid,nodev,relatime shared:30 - fuse.quelt quelt rw,user_id=1000\n"
      "41 22 0:51 / /home/anna/Quelt\\040Drive rw,nosuid - fuse.quelt quelt rw\n"
      "42 40 0:52 / /home/anna/Quelt ro master:7 - tmpfs none ro\n"
      "43 22 0:53 / /home/anna/cut\\04 rw - tmpfs none rw\n"
      "garbage line without fields\n";
  // The options wanted are the mount's own, not those at the end of the line: for "Quelt Drive"
  // that is rw,nosuid, while the line ends in rw. Paths are given decoded, so the spelling with
  // \040 finds nothing.
  struct Case {
    std::string path;
    bool found;
    std::string fstype, options;
  } cases[] = {
      {"/home/anna/Quelt", true, "tmpfs", "ro"},  // stacked: the top one shows
      {"/home/anna/Quelt Drive", true, "fuse.quelt", "rw,nosuid"},
      {"/home/anna/Quelt\\040Drive", false, "", ""},
      {"/home/anna", false, "", ""},
      {"/home/anna/Quelt/sub", false, "", ""},
      {"/home/anna/cut\\04", true, "tmpfs", "rw"},  // a cut escape stays as it is
  };
  for (const auto& c : cases) {
    auto m = mountAt(info, c.path);
    ASSERT_EQ(m.has_value(), c.found) << c.path;
    if (!m) continue;
    EXPECT_EQ(m->fstype, c.fstype) << c.path;
    EXPECT_EQ(m->options, c.options) << c.path;
  }
  auto first = mountAt("40 22 0:50 / /q rw shared:30 - fuse.quelt quelt rw\n", "/q");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, "quelt");
}

// The whole decoded path of a file URL has to match. With "%20" read as a space the second line
// fits; the sub folder does not, nor does the same path under sftp. What comes back is the line as
// written, label included.
TEST(Diagnostics, BookmarkLinesMatchTheDecodedPath) {
  std::string text =
      "file:///home/anna/Music Music\n"
      "file:///home/anna/Quelt%20Drive Quelt\n"
      "file:///home/anna/Quelt%20Drive/sub Sub\n"
      "sftp://host/home/anna/Quelt%20Drive Remote\n"
      "file:///home/anna/Quelt%2 broken\n";
  EXPECT_EQ(bookmarkLinesFor(text, "/home/anna/Quelt Drive"),
            std::vector<std::string>{"file:///home/anna/Quelt%20Drive Quelt"});
  // This path is a prefix of several bookmarks, and one of them has a cut escape after it; neither
  // may count as a match.
  EXPECT_TRUE(bookmarkLinesFor(text, "/home/anna/Quelt").empty());
  EXPECT_TRUE(bookmarkLinesFor("", "/home/anna/Quelt").empty());
}

// Each case gives dir, stateKnown and state in that order. An unknown state hides even the fact
// that the entry is a folder, as the second case shows.
TEST(Diagnostics, AttributeNames) {
  struct Case {
    EntryMetadata meta;
    std::string want;
  } cases[] = {
      {{false, false, ""}, "(placeholder state unavailable)"},
      {{true, false, ""}, "(placeholder state unavailable)"},
      {{false, true, ""}, "a plain file, not a placeholder"},
      {{true, true, ""}, "dir"},
      {{true, true, "placeholder partial"}, "dir placeholder partial"},
      {{false, true, "placeholder in-sync"}, "placeholder in-sync"},
      {{false, true, "placeholder partial partially-on-disk read-only"},
       "placeholder partial partially-on-disk read-only"},
  };
  for (const auto& c : cases) EXPECT_EQ(attributeNames(c.meta), c.want) << c.want;
}

TEST(Diagnostics, ContentsListTwentyEntriesInNameOrderAndCountTheRest) {
  testutil::TempDir dir;
  std::string folder = dir / "root";
  std::filesystem::create_directories(folder + "/b-folder");
  // The files are made from f23 down to f00, so a listing in creation order would fail the checks
  // below.
  for (int i = 0; i < 24; ++i) testutil::WriteFile(folder + "/" + Format("f%02d", 23 - i), "x");
  Captured out;
  reportContents(folder, out.func());
  ASSERT_EQ(out.lines.size(), 22u) << out.all();
  EXPECT_EQ(out.lines[0], "            25 entries already there:");
  EXPECT_EQ(out.lines[1], "              b-folder                       dir");
  EXPECT_EQ(out.lines[2], "              f00                            a plain file, not a placeholder");
  EXPECT_EQ(out.lines[2].substr(0, 17), "              f00");
  EXPECT_EQ(out.lines[20].substr(0, 17), "              f18");
  EXPECT_EQ(out.lines[21], "              ... and 5 more");

  Captured empty, missing;
  std::filesystem::create_directories(dir / "empty");
  reportContents(dir / "empty", empty.func());
  EXPECT_EQ(empty.lines, std::vector<std::string>{"            empty"});
  reportContents(dir / "missing", missing.func());
  ASSERT_EQ(missing.lines.size(), 1u);
  // Only the start is compared, because the reason after it depends on the system's error.
  EXPECT_EQ(missing.lines[0].rfind("            cannot be listed: ", 0), 0u) << missing.lines[0];
}

class DiagnosticsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so nothing below needs
    // to ask again whether FUSE works.
    if (auto err = cfapi::Available()) GTEST_SKIP() << "FUSE is not usable here: " << err.message();
    cfapi::Configure({});
    // GTK keeps its bookmarks file in this folder, and the registration test expects a bookmark to
    // be written.
    std::filesystem::create_directories(dir / "config/gtk-3.0");
  }
  // Declared before the three variables because they take their values from it; being destroyed in
  // reverse order, they also go before the folder does.
  testutil::TempDir dir;
  testutil::ScopedEnv h{"HOME", dir / "home"};
  testutil::ScopedEnv c{"XDG_CONFIG_HOME", dir / "config"};
  testutil::ScopedEnv d{"XDG_DATA_HOME", dir / "data"};
};

TEST_F(DiagnosticsHome, TheReportFollowsTheRegistration) {
  std::string root = dir / "home/Quelt";
  auto [id, iderr] = syncRootID();
  ASSERT_FALSE(iderr);

  Captured before;
  reportShell(before.func());
  EXPECT_TRUE(before.has("shell:      no sync roots at all are registered on this machine")) << before.all();
  EXPECT_TRUE(before.has("            the shell has no entry under that name (no " + dir / "data" +
                         "/quelt/drive/registration.json)"))
      << before.all();
  Captured machine;
  reportMachine(machine.func());
  EXPECT_TRUE(machine.has("root:       " + root)) << machine.all();
  EXPECT_TRUE(machine.has("            not there yet; it is created when the drive registers")) << machine.all();
  EXPECT_TRUE(machine.has("fuse:       usable, and every entry point this client uses resolves")) << machine.all();

  // Register and Unregister return an error, so false means success here.
  ASSERT_FALSE(Register(root));
  Captured after;
  reportShell(after.func());
  EXPECT_TRUE(after.has("shell:      1 sync root(s) registered: " + id)) << after.all();
  EXPECT_TRUE(after.has("sync root:  " + id)) << after.all();
  // Registering alone mounts nothing, so the root below is still looked at as an ordinary folder.
  EXPECT_TRUE(after.has("mount:      not mounted")) << after.all();
  EXPECT_TRUE(after.has("bookmark:   file://" + root + " Quelt")) << after.all();
  Captured registered;
  reportMachine(registered.func());
  EXPECT_TRUE(registered.has("            the folder is there")) << registered.all();
  EXPECT_TRUE(registered.has("            empty")) << "unmounted, the root is an empty folder\n" << registered.all();
  ASSERT_FALSE(Unregister(root));

  // This works on a folder only when it is empty, as the root is once unregistered. The plain file
  // written next takes its name to block a new registration.
  std::filesystem::remove(root);
  testutil::WriteFile(root, "in the way");
  Captured blocked;
  reportMachine(blocked.func());
  EXPECT_TRUE(blocked.has("            IN THE WAY: that is a file, not a folder; registration will fail"))
      << blocked.all();
}

}  // namespace
}  // namespace quelt::drive
