#include "internal/sticky/sticky.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/testutil/testutil.h"

namespace quelt::sticky {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Child mode for the crash test: saves a large store in a loop until killed.
// Runs before main so the child never starts the test runner.
const bool kSaveLoopChild = [] {
  const char* path = std::getenv("QUELT_STICKY_SAVE_LOOP");
  if (!path) return false;
  auto store = Store::Load(path);
  std::fprintf(stderr, "saving\n");
  for (int32_t i = 1;; i++) {
    for (const auto& s : store->List()) store->Move(s.note, i, i, 300, 300);
  }
}();

std::string entry(const std::string& note, const std::string& coll, int x, const std::string& color = "") {
  Json j = {{"note", note}, {"collection", coll}, {"x", x}, {"y", 10}, {"w", 280}, {"h", 280}};
  if (!color.empty()) j["color"] = color;
  return JsonDump(j);
}

int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

// The entry for note as it stands in the file (the whole file, unlike Load).
Json fileEntry(const std::string& path, const std::string& note) {
  auto j = JsonParse(ReadFile(path)).value;
  for (const auto& e : j["stickies"]) {
    if (e["note"] == note) return e;
  }
  return nullptr;
}

int fileCount(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

TEST(Sticky, AccountOf) {
  EXPECT_EQ(AccountOf(" Corvel.Example.org:443 ", " Mario.Rossi "), "mario.rossi@corvel.example.org:443");
  EXPECT_EQ(AccountOf("", ""), "");
  EXPECT_EQ(AccountOf("  ", "\t"), "");
  EXPECT_EQ(AccountOf("", "anna"), "anna@");
  EXPECT_EQ(AccountOf("c:443", ""), "@c:443");
}

TEST(Sticky, DefaultPathFollowsLocalAppData) {
  testutil::ScopedEnv env("XDG_STATE_HOME", "/var/tmp/state");
  EXPECT_EQ(DefaultPath(), "/var/tmp/state/Quelt/Client/stickies.json");
}

TEST(Store, RoundTripAndFileForm) {
  TempDir dir;
  std::string path = dir / "Quelt/Client/stickies.json";  // folders made on first save
  auto s = Store::Load(path);
  EXPECT_TRUE(s->List().empty());
  EXPECT_EQ(s->Account(), "");
  ASSERT_FALSE(s->Add("n1", "c1", 1, 2, 300, 310, ""));
  ASSERT_FALSE(s->Add("n2", "c1", -5, 6, 280, 280, "#ffcc00"));
  s->Claim("u@h:443");

  auto text = ReadFile(path);
  EXPECT_NE(text.find("\n  \"account\": \"u@h:443\""), std::string::npos) << text;
  auto [j, err] = JsonParse(text);
  ASSERT_FALSE(err);
  EXPECT_EQ(JsonDump(j),
            R"({"account":"u@h:443","stickies":[{"note":"n1","collection":"c1","x":1,"y":2,"w":300,"h":310},)"
            R"({"note":"n2","collection":"c1","x":-5,"y":6,"w":280,"h":280,"color":"#ffcc00"}]})");

  auto again = Store::Load(path);
  EXPECT_EQ(again->Account(), "u@h:443");
  EXPECT_EQ(again->List(), s->List());
  EXPECT_EQ(fileCount(dir / "Quelt/Client"), 1) << "no temporary file is left behind";

  // An empty store still writes its list, and leaves the account out.
  auto empty = Store::Load(dir / "e.json");
  empty->Claim("x@y:443");
  empty->Claim("");
  EXPECT_EQ(JsonDump(JsonParse(ReadFile(dir / "e.json")).value), R"({"stickies":[]})");
}

TEST(Store, LoadRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> notes;  // expected keys in order
    std::string account;
  };
  std::vector<Case> cases = {
      {"missing file", "", {}, ""},
      {"not json", "{\"account\":\"a\", ", {}, ""},
      {"not an object", "[]", {}, ""},
      {"a damaged entry is set aside, the others load",
       "{\"account\":\"a\",\"stickies\":[" + entry("before", "c", 1) +
           R"(,{"note":"n","collection":"c","x":"1"},{"note":"o","collection":"c","x":4294967296},)" +
           R"({"note":7,"collection":"c"},"text",)" + entry("after", "c", 2) + "]}",
       {"before", "after"},
       "a"},
      {"empty keys skipped",
       "{\"account\":\"a\",\"stickies\":[" + entry("", "c", 1) + "," + entry("n", "", 1) + "," + entry("ok", "c", 1) +
           ",null]}",
       {"ok"},
       "a"},
      {"duplicate keeps the later one at its place",
       "{\"stickies\":[" + entry("a", "c", 1) + "," + entry("b", "c", 2) + "," + entry("a", "c", 3, "#010203") + "]}",
       {"b", "a"},
       ""},
  };
  for (const auto& c : cases) {
    std::string path = dir / (std::string("f") + std::to_string(&c - cases.data()) + ".json");
    if (!c.file.empty()) WriteFile(path, c.file);
    auto s = Store::Load(path);
    std::vector<std::string> got;
    for (const auto& st : s->List()) got.push_back(st.note);
    EXPECT_EQ(got, c.notes) << c.name;
    EXPECT_EQ(s->Account(), c.account) << c.name;
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(path), c.file) << c.name << ": loading does not rewrite the file";
    }
  }
  auto dup = Store::Load(dir / "f5.json")->Get("a");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->x, 3);
  EXPECT_EQ(dup->color, "#010203");
}

TEST(Store, DamagedEntriesAreLoggedAndDroppedAtTheNextSave) {
  TempDir dir;
  std::string path = dir / "stickies.json";
  WriteFile(path, "{\"stickies\":[" + entry("ok", "c", 1) + R"(,{"note":"bad","collection":"c","w":"wide"}]})");
  std::vector<std::string> lines;
  auto s = Store::Load(path, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sticky: a damaged entry of " + path + " was set aside"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("note":"bad")"), std::string::npos) << lines[0];
  s->Move("ok", 5, 5, 300, 300);
  EXPECT_TRUE(fileEntry(path, "ok").is_object());
  EXPECT_TRUE(fileEntry(path, "bad").is_null());
}

TEST(Store, LoadKeepsTheLastTenAndRewrites) {
  TempDir dir;
  std::string file = "{\"account\":\"a@b:443\",\"stickies\":[";
  for (int i = 0; i < 12; i++) file += (i ? "," : "") + entry("n" + std::to_string(i), "c", i);
  file += "]}";
  WriteFile(dir / "s.json", file);
  auto s = Store::Load(dir / "s.json");
  auto list = s->List();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().note, "n2");
  EXPECT_EQ(list.back().note, "n11");
  auto [j, err] = JsonParse(ReadFile(dir / "s.json"));
  ASSERT_FALSE(err);
  EXPECT_EQ(j["stickies"].size(), 10u);
  EXPECT_EQ(j["stickies"][0]["note"], "n2");
  EXPECT_EQ(j["account"], "a@b:443");
}

TEST(Store, Claim) {
  TempDir dir;
  std::string path = dir / "s.json";
  WriteFile(path, "{\"stickies\":[" + entry("n1", "c", 1) + "]}");
  auto s = Store::Load(path);

  // Unclaimed: the notes now belong to the first account.
  EXPECT_TRUE(s->Claim("a@h:443").empty());
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_EQ(JsonParse(ReadFile(path)).value["account"], "a@h:443");

  // The same account: nothing changes, nothing is written.
  std::filesystem::remove(path);
  EXPECT_TRUE(s->Claim("a@h:443").empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Another account: the list is handed back and the store is empty.
  auto dropped = s->Claim("b@h:443");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].note, "n1");
  EXPECT_TRUE(s->List().empty());
  auto j = JsonParse(ReadFile(path)).value;
  EXPECT_EQ(j["account"], "b@h:443");
  EXPECT_TRUE(j["stickies"].empty());
}

TEST(Store, Operations) {
  TempDir dir;
  std::string path = dir / "s.json";
  auto s = Store::Load(path);
  for (int i = 0; i < 20; i++) ASSERT_FALSE(s->Add("n" + std::to_string(i), "c", i, i, 280, 280, ""));
  EXPECT_TRUE(Is(s->Add("n3", "c", 0, 0, 1, 1, ""), ErrAlreadyOnDesktop));
  EXPECT_TRUE(Is(s->Add("n20", "c", 0, 0, 1, 1, ""), ErrDesktopFull));
  EXPECT_EQ(s->List().size(), 20u);

  // Move writes only on change.
  auto before = mtimeNs(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(s->Move("n0", 0, 0, 280, 280));
  EXPECT_EQ(mtimeNs(path), before);
  std::filesystem::remove(path);
  EXPECT_TRUE(s->Move("n0", 0, 0, 280, 280));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(s->Move("nope", 1, 1, 1, 1));
  EXPECT_TRUE(s->Move("n0", 5, 6, 300, 301));
  EXPECT_EQ(fileEntry(path, "n0")["h"], 301);

  // Raise moves to the end; the last one stays put without a write.
  s->Raise("n0");
  EXPECT_EQ(s->List().back().note, "n0");
  EXPECT_EQ(s->List().front().note, "n1");
  std::filesystem::remove(path);
  s->Raise("n0");
  s->Raise("missing");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Paint only when present and different.
  s->Paint("n1", "#aabbcc");
  EXPECT_EQ(fileEntry(path, "n1")["color"], "#aabbcc");
  std::filesystem::remove(path);
  s->Paint("n1", "#aabbcc");
  s->Paint("missing", "#000000");
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_TRUE(s->Remove("n1"));
  EXPECT_FALSE(s->Remove("n1"));
  EXPECT_FALSE(s->Get("n1"));
  EXPECT_EQ(JsonParse(ReadFile(path)).value["stickies"].size(), 19u);
  EXPECT_TRUE(fileEntry(path, "n1").is_null());
}

TEST(Store, EmptyPathNeverSaves) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = Store::Load("");
  EXPECT_FALSE(s->Add("n", "c", 0, 0, 280, 280, ""));
  s->Claim("a@b:443");
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_EQ(fileCount(dir.path()), 0);
  std::filesystem::current_path(cwd);
}

TEST(Store, SaveFailureKeepsMemoryAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "s.json";
  // A folder in the file's place makes the final rename fail, even for root.
  std::filesystem::create_directories(path + "/keep");
  auto s = Store::Load(path);
  ASSERT_FALSE(s->Add("n1", "c", 0, 0, 280, 280, ""));
  ASSERT_FALSE(s->Add("n2", "c", 0, 0, 280, 280, ""));
  EXPECT_EQ(s->List().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/keep"));
  EXPECT_EQ(fileCount(dir.path()), 1) << "the temporary file is removed";
  std::filesystem::remove_all(path);
  s->Paint("n1", "#123456");  // the next good save writes everything
  EXPECT_EQ(Store::Load(path)->List().size(), 2u);
}

TEST(Store, KilledWhileSavingLeavesAWholeFile) {
  TempDir dir;
  std::string path = dir / "s.json";
  {
    // Large entries, so a save takes many writes.
    auto s = Store::Load(path);
    for (int i = 0; i < 10; i++) ASSERT_FALSE(s->Add(std::string(8000, 'a' + i), "c", 0, 0, 280, 280, ""));
  }
  for (int round = 0; round < 15; round++) {
    testutil::Process child({"/proc/self/exe"}, {"QUELT_STICKY_SAVE_LOOP=" + path});
    ASSERT_TRUE(child.WaitForLine("saving", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(10));

    auto [j, err] = JsonParse(ReadFile(path));
    ASSERT_FALSE(err) << "round " << round << ": " << err.message();
    ASSERT_EQ(j["stickies"].size(), 10u);
    for (const auto& e : j["stickies"]) EXPECT_EQ(e["note"].get<std::string>().size(), 8000u);
  }
}

TEST(Place, BesideTheMainWindow) {
  Rect work{0, 0, 1920, 1040};
  // Main window in the right half: the note goes to its left, 24 px off.
  Rect main{1000, 100, 1800, 900};
  EXPECT_EQ(Place({}, work, main, 280, 280), (Point{1000 - 280 - 24, 24}));
  // In the left half (ties go right): to its right.
  Rect leftMain{100, 100, 900, 900};
  EXPECT_EQ(Place({}, work, leftMain, 280, 280), (Point{924, 24}));
  Rect centred{500, 100, 1420, 900};  // 500 each side
  EXPECT_EQ(Place({}, work, centred, 280, 280), (Point{1444, 24}));
  // A note already there pushes the next one a step down and out.
  std::vector<Sticky> existing = {{"n", "c", 696 - 10, 24 + 15, 280, 280, ""}};
  EXPECT_EQ(Place(existing, work, main, 280, 280), (Point{696 - 32, 56}));
  // 16 px apart is no longer on top.
  existing = {{"n", "c", 696 - 16, 24, 280, 280, ""}};
  EXPECT_EQ(Place(existing, work, main, 280, 280), (Point{696, 24}));
}

TEST(Place, CascadeFromTopRight) {
  Rect work{0, 0, 1920, 1040};
  // No main window.
  EXPECT_EQ(Place({}, work, std::nullopt, 280, 280), (Point{1920 - 280 - 24, 24}));
  // Main window off the work area: ignored.
  EXPECT_EQ(Place({}, work, Rect{3000, 0, 3500, 500}, 280, 280), (Point{1616, 24}));
  // No room beside a maximised main window: cascade.
  EXPECT_EQ(Place({}, work, Rect{0, 0, 1920, 1040}, 280, 280), (Point{1616, 24}));
  // Taken positions are skipped.
  std::vector<Sticky> existing = {{"a", "c", 1616, 24, 280, 280, ""}, {"b", "c", 1584, 56, 280, 280, ""}};
  EXPECT_EQ(Place(existing, work, std::nullopt, 280, 280), (Point{1552, 88}));
  // Every step taken: step 0.
  existing.clear();
  for (int i = 0; i < 20; i++) existing.push_back({"n", "c", 1616 - 32 * i, 24 + 32 * i, 280, 280, ""});
  EXPECT_EQ(Place(existing, Rect{0, 0, 1920, 2000}, std::nullopt, 280, 280), (Point{1616, 24}));
  // A tiny work area clamps into it.
  EXPECT_EQ(Place({}, Rect{100, 100, 300, 300}, std::nullopt, 280, 280), (Point{100, 100}));
}

TEST(Restorable, Rules) {
  Rect work{0, 0, 1920, 1040};
  struct Case {
    Sticky s;
    bool want;
  };
  auto st = [](int x, int y, int w, int h) { return Sticky{"n", "c", x, y, w, h, ""}; };
  std::vector<Case> cases = {
      {st(100, 100, 280, 280), true},
      {st(100, 100, 179, 280), false},  // too narrow
      {st(100, 100, 180, 139), false},  // too low
      {st(100, -1, 280, 280), false},   // top above the work area
      {st(100, 0, 280, 280), true},
      {st(1920 - 160, 100, 280, 280), true},  // 160 px still on screen
      {st(1920 - 159, 100, 280, 280), false},
      {st(160 - 280, 100, 280, 280), true},
      {st(159 - 280, 100, 280, 280), false},
      {st(100, 1040 - 48, 280, 280), true},
      {st(100, 1040 - 47, 280, 280), false},
      {st(-32000, -32000, 280, 280), false},  // a minimised window's parking place
      {st(0, 0, 1921, 280), false},           // wider than the work area
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Restorable(work, c.s), c.want) << c.s.x << "," << c.s.y << " " << c.s.w << "x" << c.s.h;
  }
}

TEST(Reloads, ThreePerMinute) {
  Reloads r;
  auto t0 = Reloads::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  EXPECT_TRUE(r.Allow(t0));
  EXPECT_TRUE(r.Allow(t0 + seconds(10)));
  EXPECT_TRUE(r.Allow(t0 + seconds(20)));
  EXPECT_FALSE(r.Allow(t0 + seconds(30)));
  EXPECT_FALSE(r.Allow(t0 + seconds(59)));  // refusals are not recorded
  EXPECT_TRUE(r.Allow(t0 + seconds(60)));   // the first is now a minute old
  EXPECT_FALSE(r.Allow(t0 + seconds(61)));
}

}  // namespace
}  // namespace quelt::sticky
