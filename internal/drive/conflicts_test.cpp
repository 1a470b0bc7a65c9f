// Conflict names, machine labels, the conflict book, editors' lock files,
// open-file holders and the time-windowed sets, without a mount.
#include "internal/drive/conflicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/recent.h"
#include "internal/drive/remotetest.h"
#include "internal/phone/drivefake.h"
#include "internal/testutil/testutil.h"

namespace quelt::drive {
namespace {

using namespace std::chrono_literals;
using phone::testing::FakeDrive;

// Checks the naming, the book and the upload of conflict copies without a mount. Name tests use
// this fixed time, so the expected strings can be written out in full. Book tests pass their own
// times where the arithmetic matters and reopen the file to see what was saved. The upload tests
// run against an in-process FakeDrive, with a local file opened by the fixture.
std::tm at0905() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  return t;
}

// Checks lead bytes and the number of continuation bytes, enough to notice a cut sequence.
// Overlong forms would pass.
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Zero stands for a byte that cannot start a character; the second test catches a sequence cut
    // off by the end of the string.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(ConflictName, Forms) {
  struct Case {
    std::string name;
    int attempt;
    std::string want;
  } cases[] = {
      {"Report.docx", 1, "Report (conflitto OFFICE-PC 2024-03-07 09.05).docx"},
      {"Report.docx", 3, "Report (conflitto OFFICE-PC 2024-03-07 09.05 3).docx"},
      {"Makefile", 1, "Makefile (conflitto OFFICE-PC 2024-03-07 09.05)"},
      {".profile", 1, ".profile (conflitto OFFICE-PC 2024-03-07 09.05)"},
      {"archive.tar.gz", 2, "archive.tar (conflitto OFFICE-PC 2024-03-07 09.05 2).gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflictName(c.name, "OFFICE-PC", at0905(), c.attempt), c.want) << c.name;
}

TEST(ConflictName, LongNamesAreCutOnCharacterBoundaries) {
  // 124 two-byte characters and ".txt": 252 bytes.
  std::string stem;
  for (int i = 0; i < 124; ++i) stem += "\xC3\xA9";
  // The suffix takes 39 bytes and ".txt" 4, which leaves 212 for the stem: 106 whole characters,
  // and 255 bytes in total.
  std::string got = conflictName(stem + ".txt", "OFFICE-PC", at0905(), 1);
  EXPECT_LE(got.size(), 255u);
  EXPECT_TRUE(validUtf8(got)) << got;
  EXPECT_EQ(got.substr(got.size() - 4), ".txt");
  EXPECT_NE(got.find(" (conflitto OFFICE-PC 2024-03-07 09.05).txt"), std::string::npos) << got;

  // An extension so long that no stem fits beside it: the whole name is cut.
  std::string longExt = "a." + std::string(240, 'x');
  // The extension is 241 bytes and the suffix with attempt 10 is 42. The result is the first 213
  // bytes of the name followed by the suffix, with no extension after it.
  got = conflictName(longExt, "OFFICE-PC", at0905(), 10);
  EXPECT_LE(got.size(), 255u);
  EXPECT_EQ(got.substr(got.size() - 9), "09.05 10)") << got;
  EXPECT_EQ(got.substr(0, 2), "a.");
}

TEST(MachineLabel, Forms) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"my_laptop.corp.example", "my_laptop"},
      {"\xC3\xA9\xC3\xA8\xC3\xA0", "PC"},
      {"", "PC"},
      {"Büro PC 2", "B-ro-PC-2"},
      {"--edge--", "edge"},
      {"  spaced  ", "spaced"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {std::string(31, 'a') + "!!b", std::string(31, 'a')},
  };
  // A host made only of accented letters leaves nothing and falls back to "PC". The blanks after
  // "spaced" leave no dash, since one is written only ahead of a kept character.
  for (const auto& c : cases) EXPECT_EQ(machineLabel(c.host), c.want) << c.host;
  // The real name depends on the computer running the test, so only its presence is checked.
  EXPECT_FALSE(machineName().empty());
}

TEST(ConflictBook, RecordsAndForgets) {
  // Without a file name the book stays in memory.
  conflictBook book;
  Location a{"Docs", "a.txt"}, copy{"Docs", "a (conflitto PC 2024-03-07 09.05).txt"};
  LocalStamp s{10, 1000};
  auto t0 = std::chrono::system_clock::now();
  EXPECT_EQ(book.stillBusy(a, t0).count(), 0);
  EXPECT_FALSE(book.tell(a));

  // Last seen 30 seconds before t0, so 90 of the 120 seconds remain at t0.
  book.record(a, s, copy, phone::DriveVersion{5, 6, "v7"}, t0 - 30s);
  EXPECT_EQ(book.stillBusy(a, t0), 90s);
  // 400 ms are left here. They round to 0 and are raised to 1 second, because 0 would mean free.
  EXPECT_EQ(book.stillBusy(a, t0 + 89600ms), 1s);
  EXPECT_EQ(book.stillBusy(a, t0 + 120s).count(), 0);
  EXPECT_TRUE(book.tell(a));
  EXPECT_FALSE(book.tell(a));
  book.touch(a);
  // touch uses the real clock, so this compares with now and not with t0, allowing ten seconds for
  // a slow run.
  EXPECT_GT(book.stillBusy(a, std::chrono::system_clock::now()), 110s);

  auto p = book.pending(a, s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->copy, copy);
  EXPECT_EQ(p->current->Version, "v7");
  // Another stamp: the file was edited again; the record goes.
  EXPECT_FALSE(book.pending(a, LocalStamp{11, 1000}));
  // Even the original stamp finds nothing now, which shows that the mismatch removed the record
  // and did not merely hide it.
  EXPECT_FALSE(book.pending(a, s));

  // An empty time counts as now, so the full wait starts again.
  book.record(a, s, copy, std::nullopt, {});
  EXPECT_GT(book.stillBusy(a, std::chrono::system_clock::now()), 110s);
  book.forget(a);
  EXPECT_TRUE(book.all().empty());
}

TEST(ConflictBook, SurvivesARestart) {
  testutil::TempDir dir;
  std::string file = dir / "conflicts.json";
  Location a{"Docs", "a.txt"}, b{"Team", "sub/b.bin"};
  // Whole milliseconds, as the file keeps no finer unit; a finer time would not compare equal
  // after loading.
  auto seen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  {
    conflictBook book(file);
    EXPECT_FALSE(book.loadError());
    book.record(a, LocalStamp{1, 2}, Location{"Docs", "a copy.txt"}, phone::DriveVersion{3, 4, "v5"}, seen);
    book.record(b, LocalStamp{6, 7}, Location{"Team", "sub/b copy.bin"}, std::nullopt, seen);
    // Only b is told, so the reload shows that the flag is saved per record.
    EXPECT_TRUE(book.tell(b));
    EXPECT_FALSE(book.saveError());
  }
  conflictBook again(file);
  EXPECT_FALSE(again.loadError());
  auto all = again.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[a].stamp, (LocalStamp{1, 2}));
  EXPECT_EQ(all[a].copy, (Location{"Docs", "a copy.txt"}));
  EXPECT_EQ(all[a].current, (phone::DriveVersion{3, 4, "v5"}));
  EXPECT_EQ(all[a].lastSeen, seen);
  EXPECT_FALSE(all[a].told);
  EXPECT_FALSE(all[b].current);
  EXPECT_TRUE(all[b].told);
  again.forget(a);
  // A third book reads the file while again still exists: forget has already written it.
  EXPECT_EQ(conflictBook(file).all().size(), 1u);

  // A damaged book is reported and starts empty; nothing is thrown.
  std::ofstream(file) << "[{\"share\":";
  conflictBook broken(file);
  EXPECT_TRUE(broken.loadError());
  EXPECT_TRUE(broken.all().empty());
  // Entries naming places that cannot exist are skipped.
  std::ofstream(file, std::ios::trunc) << R"([{"share":"Docs","path":"../x","copyShare":"Docs","copyPath":"c"},
    {"share":"Docs","path":"ok","size":"big"},{"share":"Docs","path":"fine","copyShare":"Docs","copyPath":"c"}])";
  // The first path climbs out of its share, and the second entry has text where a number belongs.
  // The third lacks size, times and version, which is allowed: missing fields keep their defaults.
  conflictBook partial(file);
  // Skipped entries are not a load error; only an unreadable file or one that is not a list is.
  EXPECT_FALSE(partial.loadError());
  auto kept = partial.all();
  ASSERT_EQ(kept.size(), 1u) << kept.begin()->first.Path;
  EXPECT_EQ(kept.begin()->first.Path, "fine");
}

TEST(EditorLocks, NamesAndPresence) {
  // Vectors are compared, so the order of the names counts too.
  EXPECT_EQ(editorLockNames("Report.docx"),
            (std::vector<std::string>{"~$Report.docx", ".~lock.Report.docx#", "~$eport.docx", "~$port.docx"}));
  EXPECT_EQ(editorLockNames("ab"), (std::vector<std::string>{"~$ab", ".~lock.ab#", "~$b"}));
  EXPECT_EQ(editorLockNames("a"), (std::vector<std::string>{"~$a", ".~lock.a#"}));

  testutil::TempDir dir;
  EXPECT_FALSE(editorHolds(dir.path(), "Report.docx"));
  // Word's lock for a long name drops its first two characters; a dangling
  // link counts, since links are not followed.
  ASSERT_EQ(::symlink("nowhere", (dir / "~$port.docx").c_str()), 0);
  EXPECT_TRUE(editorHolds(dir.path(), "Report.docx"));
  // A lock for one document must not make its neighbour look open.
  EXPECT_FALSE(editorHolds(dir.path(), "Other.docx"));
  std::ofstream(dir / ".~lock.Other.docx#") << "x";
  EXPECT_TRUE(editorHolds(dir.path(), "Other.docx"));
}

TEST(Holders, FindsOtherProcessesWithTheFileOpen) {
  testutil::TempDir dir;
  std::string file = dir / "held.txt";
  std::ofstream(file) << "x";
  // This process's own descriptors do not count.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(holdersOf(file).empty());
  ::close(fd);
  {
    // The path arrives as $0 and is opened as descriptor 3. The exec keeps both the process id and
    // that descriptor, so the holder lives on as sleep.
    testutil::Process child({"sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 30", file});
    // The line is printed after the open, so from here on the file is held.
    ASSERT_TRUE(child.WaitForLine("ready", 10s));
    // The shell holds it first, then the same process as sleep.
    std::vector<std::string> want{"sleep[" + std::to_string(child.pid()) + "]"}, holders;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Until the exec is done the holder is listed under the shell's name, hence the polling with a
    // deadline.
    while ((holders = holdersOf(file)) != want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(holders, want);
    EXPECT_TRUE(holdersOf(dir / "other.txt").empty());
    // Named through a link, it is the same file.
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "via").c_str()), 0);
    // holdersOf also compares with the resolved path, which is what the descriptor links show.
    EXPECT_EQ(holdersOf(dir / "via/held.txt"), holders);
  }
}

TEST(Recent, ForgetsAfterTheWindow) {
  auto t = std::chrono::steady_clock::now();
  // The clock is a lambda over t, so the test moves time by changing t and never sleeps.
  recent r(10s, [&] { return t; });
  Location a{"Docs", "a"}, b{"Docs", "b"};
  EXPECT_FALSE(r.Has(a));
  r.Mark(a);
  t += 10s;
  // Exactly ten seconds still counts; one millisecond more does not.
  EXPECT_TRUE(r.Has(a));
  t += 1ms;
  EXPECT_FALSE(r.Has(a));
  r.Mark(b);  // drops the expired entry; marking again renews
  r.Mark(a);
  t += 9s;
  EXPECT_TRUE(r.Has(a));
  EXPECT_TRUE(r.Has(b));
}

// Callback threads, the watcher and the drain task share both; run under
// ThreadSanitizer too.
TEST(Concurrent, BookAndRecentSetsTakeManyThreads) {
  testutil::TempDir dir;
  conflictBook book(dir / "book.json");
  recent r(10s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Forty rounds over eight names, so the four threads keep meeting on the same records.
        Location at{"Docs", "f" + std::to_string(i % 8)};
        r.Mark(at);
        EXPECT_TRUE(r.Has(at));
        // Only one thread records, while all of them call pending with their own stamp and may
        // drop what it wrote. Which records remain is therefore not predictable.
        if (t == 0) book.record(at, LocalStamp{i, i}, Location{"Docs", "c" + std::to_string(i % 8)}, std::nullopt, {});
        book.touch(at);
        (void)book.stillBusy(at, std::chrono::system_clock::now());
        (void)book.tell(at);
        (void)book.pending(at, LocalStamp{i, i});
        // Rounds 0, 16 and 32 all fall on "f0", so this is the one name forgotten outright.
        if (t == 3 && i % 16 == 0) book.forget(at);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(book.saveError());
  // What the file holds is what the book held last.
  EXPECT_EQ(conflictBook(dir / "book.json").all().size(), book.all().size());
}

class ConflictCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "local") << "this machine's edit";
    fd = ::open((dir / "local").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starts in the middle of the text, so an upload without a rewind would lose its first five
    // bytes.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);  // keep-both rewinds
    ASSERT_FALSE(fake->Mkdir(Context::Background(), "Docs", "", "sub"));
    fake->Put("Docs", "sub/Report.docx", "the appliance's");
  }
  void TearDown() override { ::close(fd); }
  std::string read(const std::string& path) { return testing::remoteBytes(*fake, "Docs", path); }

  testutil::TempDir dir;
  std::shared_ptr<FakeDrive> fake = std::make_shared<FakeDrive>(std::vector<std::string>{"Docs"});
  int fd = -1;
  Location at{"Docs", "sub/Report.docx"};
};

TEST_F(ConflictCopy, TakesTheFirstFreeName) {
  // Fills the names of attempts 1 to 3, built by the same function the upload uses, so the fourth
  // is the first free one.
  for (int i = 1; i <= 3; ++i) fake->Put("Docs", "sub/" + conflictName("Report.docx", "PC", at0905(), i), "taken");
  auto [copy, err] = saveConflictCopy(Context::Background(), *fake, at, fd, "PC", at0905());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(copy, (Location{"Docs", "sub/Report (conflitto PC 2024-03-07 09.05 4).docx"}));
  // The full text shows that reading began at the start despite the offset set in SetUp.
  EXPECT_EQ(read(copy.Path), "this machine's edit");
  EXPECT_EQ(read("sub/Report.docx"), "the appliance's");

  // Attempts 4 to 10 are now taken too, which uses up all ten tries.
  for (int i = 4; i <= 10; ++i) fake->Put("Docs", "sub/" + conflictName("Report.docx", "PC", at0905(), i), "taken");
  EXPECT_EQ(saveConflictCopy(Context::Background(), *fake, at, fd, "PC", at0905()).err.message(),
            "no free name for the conflict copy");
}

TEST_F(ConflictCopy, AnswersForTheAppliance) {
  // A refusal from the appliance is handed back as it is.
  fake->SetFailure(phone::ErrDriveDenied);
  // The very first Stat fails with something other than "not found", so the search stops there and
  // does not go on to another name.
  EXPECT_TRUE(Is(saveConflictCopy(Context::Background(), *fake, at, fd, "PC", at0905()).err, phone::ErrDriveDenied));
  // A conflict without a version forces a question to the appliance, so the refusal shows up here
  // as well.
  EXPECT_TRUE(Is(conflictCurrent(Context::Background(), *fake, at, phone::DriveConflict(std::nullopt)).err,
                 phone::ErrDriveDenied));
  fake->SetFailure({});

  // What the appliance holds now: said by the conflict, else asked.
  phone::DriveVersion said{1, 2, "said"};
  auto [cur, err] = conflictCurrent(Context::Background(), *fake, at, phone::DriveConflict(said));
  ASSERT_FALSE(err);
  // This version matches nothing the fake holds, so it can only have come from the error.
  EXPECT_EQ(cur, said);
  auto [asked, aerr] = conflictCurrent(Context::Background(), *fake, at, phone::DriveConflict(std::nullopt));
  ASSERT_FALSE(aerr);
  ASSERT_TRUE(asked);
  // The length of "the appliance's" as stored by SetUp, so this answer came from Stat.
  EXPECT_EQ(asked->Size, 15);
  auto [gone, gerr] =
      conflictCurrent(Context::Background(), *fake, Location{"Docs", "sub/none"}, phone::DriveConflict(std::nullopt));
  ASSERT_FALSE(gerr);
  // A missing file gives an empty result and no error, which sets it apart from the refusal above.
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace quelt::drive
