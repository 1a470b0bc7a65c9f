// Registration of the sync root in a private home: the folder, the record,
// the file managers' pins, and all of it undone again.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/syncroot.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

// One place that is not ours, which must survive both edits. The closing tag is needed too:
// addNavigationPane inserts before it and does nothing without it.
const char* kKdePlaces =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE xbel>\n"
    "<xbel xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\">\n"
    " <bookmark href=\"file:///home/someone/Music\">\n  <title>Music</title>\n </bookmark>\n"
    "</xbel>\n";

// Points home, config and data at a temporary folder, so registering and unregistering in these
// tests edits pins there and not those of the person running them.
class SyncRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so without FUSE each test of this
    // fixture is skipped, even the one that only probes attributes.
    if (auto err = cfapi::Available()) GTEST_SKIP() << "FUSE is not usable here, so registration is not tested: " << err.message();
    cfapi::Configure({});
    std::filesystem::create_directories(config + "/gtk-3.0");
    std::filesystem::create_directories(data);
    testutil::WriteFile(config + "/gtk-3.0/bookmarks", "file:///home/someone/Music Music\n");
    // KDE's file has to exist beforehand, since registration adds to it but does not create it.
    testutil::WriteFile(data + "/user-places.xbel", kKdePlaces);
  }
  int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Members are built in this order and destroyed in reverse: the paths need dir, the environment
  // objects need the paths, and the folder outlives them all.
  testutil::TempDir dir;
  std::string home = dir / "home", config = dir / "config", data = dir / "data";
  testutil::ScopedEnv h{"HOME", home};
  testutil::ScopedEnv c{"XDG_CONFIG_HOME", config};
  testutil::ScopedEnv d{"XDG_DATA_HOME", data};
};

TEST_F(SyncRootTest, RegisterPinsTheRootAndUnregisterUndoesIt) {
  auto [root, rerr] = RootPath();
  ASSERT_FALSE(rerr);
  EXPECT_EQ(root, home + "/Quelt");
  std::string spaced = home + "/Quelt Drive";  // addresses escape what they must
  // The second round finds both pins in place and must add nothing, which the exact text and the
  // count of one below confirm.
  for (int i = 0; i < 2; ++i) {
    auto err = Register(spaced);
    ASSERT_FALSE(err) << err.message();
  }
  struct stat st {};
  ASSERT_EQ(::stat(spaced.c_str(), &st), 0);
  // PrepareRoot asks for 0755, so a later step of Register must have taken the owner's write bit
  // away.
  EXPECT_EQ(st.st_mode & 07777, 0555u) << "an unmounted root must refuse saves";
  std::string uri = "file://" + home + "/Quelt%20Drive";
  // Comparing the whole file shows that the other bookmark is kept, that ours is last and that it
  // appears once.
  EXPECT_EQ(testutil::ReadFile(config + "/gtk-3.0/bookmarks"), "file:///home/someone/Music Music\n" + uri + " Quelt\n");
  std::string places = testutil::ReadFile(data + "/user-places.xbel");
  EXPECT_EQ(count(places, "<bookmark href=\"" + uri + "\">"), 1) << places;
  EXPECT_NE(places.find("<bookmark:icon name=\"folder-remote\"/>"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data + "/quelt/drive/registration.json"));
  // Only the owner may enter the store, as the 0700 in Register asks.
  EXPECT_EQ(std::filesystem::status(data + "/quelt/drive").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto err = Unregister(spaced);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(config + "/gtk-3.0/bookmarks"), "file:///home/someone/Music Music\n");
  // Equal to the last byte, so removal must take the entry's line break along with the entry.
  EXPECT_EQ(testutil::ReadFile(data + "/user-places.xbel"), kKdePlaces);
  EXPECT_FALSE(std::filesystem::exists(data + "/quelt/drive/registration.json"));
  EXPECT_TRUE(std::filesystem::exists(spaced)) << "the folder must stay";
  EXPECT_TRUE(std::filesystem::exists(data + "/quelt/drive/root")) << "stored files must stay";
  // Unregistering again, with nothing left, still succeeds.
  EXPECT_FALSE(Unregister(spaced));
}

TEST_F(SyncRootTest, TheRegistrationReadsBack) {
  // The default root is needed here, because describeRegistration looks only in the store for
  // RootPath().
  auto [root, rerr] = RootPath();
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(describeRegistration().err);
  EXPECT_TRUE(syncRootEntries().empty());
  ASSERT_FALSE(Register(root));
  auto [info, err] = describeRegistration();
  ASSERT_FALSE(err) << err.message();
  auto [id, iderr] = syncRootID();
  ASSERT_FALSE(iderr);
  EXPECT_EQ(info.id, id);
  // A search from the end limited to position 0 is a test for the prefix. The account name after
  // it is not checked, as it may be empty.
  EXPECT_EQ(id.rfind(Format("Quelt!%u!", static_cast<unsigned>(::getuid())), 0), 0u) << id;
  EXPECT_EQ(info.displayName, "Quelt");
  EXPECT_EQ(info.icon, "folder-remote");
  EXPECT_EQ(syncRootEntries(), std::vector<std::string>{id});
  ASSERT_FALSE(Unregister(root));
}

TEST_F(SyncRootTest, ADecorationFailureLeavesTheDriveRegistered) {
  std::filesystem::remove(config + "/gtk-3.0/bookmarks");
  // A folder in the file's place makes the pin's write fail, which is the last step of Register
  // and comes after the registration is stored.
  std::filesystem::create_directories(config + "/gtk-3.0/bookmarks");  // cannot be replaced by a file
  auto err = Register(home + "/Quelt");
  ASSERT_TRUE(err);
  // The error must match the sentinel, so callers can carry on, and still hold the cause in its
  // text.
  EXPECT_TRUE(Is(err, ErrRegisteredPlain)) << err.message();
  EXPECT_NE(err.message().find("cannot add the drive to the navigation pane"), std::string::npos) << err.message();
  EXPECT_TRUE(std::filesystem::exists(data + "/quelt/drive/registration.json"));
  (void)Unregister(home + "/Quelt");
}

TEST_F(SyncRootTest, AFileSystemWithoutExtendedAttributesIsRefused) {
  EXPECT_FALSE(requireXattrs(dir.path()));
  // /proc takes no user attributes, which drives the real refusal, including the lookup of the
  // file system's name.
  auto err = requireXattrs("/proc");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "/proc is on proc; shared folders need a file system with extended attributes to hold placeholders");
}

}  // namespace
}  // namespace quelt::drive
