// The shared folders' code holds the drive operations through DriveRemote,
// and its tests use the in-memory fake. The same steps run here against the
// development appliance and against the fake: what the provider relies on
// (versions, conflicts, ranges, refusals) must agree.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/phone/drivefake.h"
#include "internal/phone/relaytest.h"
#include "internal/phone/testclient.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::phone {
namespace {

using relaytest::ReadAll;
BodyStream text(std::string s) { return relaytest::Bytes(std::move(s)); }

// Folders get a trailing slash, so a folder and a file of the same name give different results.
// Sorting makes the comparison independent of the order a remote lists its entries in.
std::vector<std::string> names(const std::vector<DriveEntry>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.Name + (e.IsDir() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// The steps build on each other and need shares "Documents" and "Projects", with no "contract"
// folder in the first. A failed ASSERT returns from this function only, so the caller still goes
// on to the next remote. A full run leaves b.txt behind in "Projects".
void contract(DriveRemote& d) {
  Context ctx = Context::Background();
  ASSERT_FALSE(d.Mkdir(ctx, "Documents", "", "contract"));
  EXPECT_TRUE(Is(d.Mkdir(ctx, "Documents", "", "contract"), ErrDriveExists));
  EXPECT_TRUE(Is(d.Mkdir(ctx, "Documents", "no/such", "x"), ErrDriveNotFound));

  auto [v1, cerr] = d.Create(ctx, "Documents", "contract", "a.txt", text("hello world"));
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->Size, 11);
  // Create never replaces: a second one under the same name is refused, and the Stat below still
  // finds the 11 bytes of the first.
  auto [again, aerr] = d.Create(ctx, "Documents", "contract", "a.txt", text("other"));
  EXPECT_TRUE(Is(aerr, ErrDriveExists)) << aerr.message();

  auto [st, serr] = d.Stat(ctx, "Documents", "contract/a.txt");
  ASSERT_FALSE(serr) << serr.message();
  EXPECT_FALSE(st.IsDir());
  EXPECT_EQ(st.Size, 11);
  EXPECT_EQ(st.Version, v1->Version);

  // Offset 6 skips "hello ", and the next 5 bytes are "world". Length -1 means up to the end,
  // which from offset 0 is the whole file and so a plain 200.
  auto [part, rerr] = d.Read(ctx, "Documents", "contract/a.txt", 6, 5);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_EQ(part.Status, 206);
  EXPECT_EQ(ReadAll(part), "world");
  auto [whole, werr] = d.Read(ctx, "Documents", "contract/a.txt", 0, -1);
  ASSERT_FALSE(werr) << werr.message();
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(ReadAll(whole), "hello world");

  // A save on the version read, then a save from the old one: the conflict
  // names the version the share holds now.
  auto [v2, w2err] = d.Write(ctx, "Documents", "contract", "a.txt", text("HELLO"), v1);
  ASSERT_FALSE(w2err) << w2err.message();
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Size, 5);
  EXPECT_NE(v2->Version, v1->Version);
  auto [lost, lerr] = d.Write(ctx, "Documents", "contract", "a.txt", text("stale"), v1);
  ASSERT_TRUE(Is(lerr, ErrDriveConflict)) << lerr.message();
  auto [current, isConflict] = DriveConflictCurrent(lerr);
  EXPECT_TRUE(isConflict);
  EXPECT_EQ(current, v2);

  auto [list, lserr] = d.List(ctx, "Documents", "contract");
  ASSERT_FALSE(lserr) << lserr.message();
  EXPECT_EQ(names(list.first), std::vector<std::string>{"a.txt"});
  // a.txt is still inside, so the folder must stay.
  EXPECT_TRUE(Is(d.Delete(ctx, "Documents", "contract", "dir"), ErrDriveNotEmpty));

  ASSERT_FALSE(d.Rename(ctx, "Documents", "contract/a.txt", "b.txt"));
  auto [gone, gerr] = d.Stat(ctx, "Documents", "contract/a.txt");
  EXPECT_TRUE(Is(gerr, ErrDriveNotFound)) << gerr.message();
  EXPECT_TRUE(Is(d.Rename(ctx, "Documents", "contract/a.txt", "c.txt"), ErrDriveNotFound));

  // This takes the last file out of the folder and across shares, which is what lets the folder
  // delete below succeed.
  ASSERT_FALSE(d.Move(ctx, "Documents", "contract/b.txt", "Projects", "b.txt", "file", true));
  auto [moved, merr] = d.Read(ctx, "Projects", "b.txt", 0, -1);
  ASSERT_FALSE(merr) << merr.message();
  EXPECT_EQ(ReadAll(moved), "HELLO");

  ASSERT_FALSE(d.Delete(ctx, "Documents", "contract", "dir"));
  auto [none, nerr] = d.List(ctx, "Documents", "contract");
  EXPECT_TRUE(Is(nerr, ErrDriveNotFound)) << nerr.message();
  // An unknown share gives the same error as a missing file.
  auto [noShare, sherr] = d.Stat(ctx, "Nowhere", "x");
  EXPECT_TRUE(Is(sherr, ErrDriveNotFound)) << sherr.message();
}

TEST(DriveContract, ApplianceAndFakeAgree) {
  corvelsim::Options o;
  o.basePath = "/quelt";
  o.user = "demo";
  o.password = "demo-pass";
  auto [sim, err] = corvelsim::Sim::Start(std::move(o));
  ASSERT_FALSE(err) << err.message();
  testing::Appliance c;
  c->Configure(sim->BaseURL(), "demo", "demo-pass", "", "", "");
  {
    // Both runs fail on the same lines of contract, so the trace tells which remote was at fault.
    SCOPED_TRACE("appliance");
    contract(c.drive);
  }
  // The fake starts with just the two shares that contract uses.
  testing::FakeDrive fake({"Documents", "Projects"});
  {
    SCOPED_TRACE("fake");
    contract(fake);
  }
}

}  // namespace
}  // namespace quelt::phone
