#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "cmd/quelt-client/dispatch_queue.h"
#include "cmd/quelt-client/forward_page.h"
#include "cmd/quelt-client/origin.h"
#include "cmd/quelt-client/placement.h"
#include "cmd/quelt-client/texts.h"
#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"

namespace quelt::shell {
namespace {

// One 1280×1024 monitor with a 32-pixel panel at the bottom, and a second one
// to its right without panels.
const std::vector<Screen> kScreens = {
    {{0, 0, 1280, 1024}, {0, 0, 1280, 992}},
    {{1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}},
};

TEST(Placement, RestorableTable) {
  struct Case {
    const char* name;
    window::Pos p;
    bool want;
  };
  const Case cases[] = {
      {"inside the first work area", {100, 50}, true},
      {"on the second monitor", {2000, 100}, true},
      {"top on the work area's top", {100, 0}, true},
      {"top one pixel above the work area", {100, -1}, false},
      {"160 pixels left of the right edge", {3200 - 160, 100}, true},
      {"159 pixels left of the right edge", {3200 - 159, 100}, false},
      {"160 pixels right of the left edge", {160 - 480, 100}, true},
      {"159 pixels right of the left edge", {159 - 480, 100}, false},
      {"48 pixels of the top above the work bottom", {100, 992 - 48}, true},
      {"47 pixels of the top above the work bottom", {100, 992 - 47}, false},
      {"a monitor since removed", {5000, 100}, false},
      {"a minimised window's reading", {-32000, -32000}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Restorable(c.p, 480, 880, kScreens), c.want) << c.name;
}

TEST(Placement, FirstStartGoesBottomRightAndBadPlacesFallBack) {
  Rect work{0, 0, 1280, 992};
  EXPECT_EQ(PlaceWindow(std::nullopt, 480, 880, kScreens, work), (window::Pos{1280 - 480 - 24, 992 - 880 - 24}));
  EXPECT_EQ(PlaceWindow(window::Pos{5000, 100}, 480, 880, kScreens, work), (window::Pos{776, 88}));
  EXPECT_EQ(PlaceWindow(window::Pos{300, 40}, 480, 880, kScreens, work), (window::Pos{300, 40}));
  // A work area smaller than the window: never beyond its left or top.
  EXPECT_EQ(BottomRight({10, 20, 400, 600}, 480, 880), (window::Pos{10, 20}));
  EXPECT_EQ(PlaceWindow(std::nullopt, 480, 880, {}, std::nullopt), std::nullopt);
}

TEST(Texts, TruncateAtCharacterBoundaries) {
  std::string seventy(70, 'a');
  EXPECT_EQ(TruncateUTF16(seventy, 63), std::string(63, 'a'));
  // The 63rd unit would be the first half of an emoji's surrogate pair.
  std::string emoji = std::string(62, 'a') + "\xF0\x9F\x98\x80" + "b";
  EXPECT_EQ(TruncateUTF16(emoji, 63), std::string(62, 'a'));
  EXPECT_EQ(TruncateUTF16(emoji, 64), std::string(62, 'a') + "\xF0\x9F\x98\x80");
  // Characters of two and three bytes are one unit each.
  std::string accents;
  for (int i = 0; i < 300; i++) accents += (i % 2) ? "\xC3\xA8" : "\xE6\x97\xA5";  // è, 日
  std::string cut = TruncateUTF16(accents, 255);
  EXPECT_TRUE(ValidUTF8(cut));
  EXPECT_EQ(cut, accents.substr(0, 128 * 3 + 127 * 2));
  // Bytes that are not UTF-8 never reach the notification service.
  std::string broken = "ok\xFF\xC3";
  EXPECT_EQ(TruncateUTF16(broken, 63), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(TruncateUTF16("short", 63), "short");
  EXPECT_EQ(TruncateUTF16("", 63), "");
}

TEST(Texts, LanguageLabelsAndNotices) {
  EXPECT_TRUE(LocaleItalian("it_IT.UTF-8"));
  EXPECT_TRUE(LocaleItalian("it"));
  EXPECT_TRUE(LocaleItalian("it:en"));
  EXPECT_FALSE(LocaleItalian("iu_CA"));
  EXPECT_FALSE(LocaleItalian("C.UTF-8"));
  {
    testutil::ScopedEnv language("LANGUAGE", "");
    testutil::ScopedEnv all("LC_ALL", "it_CH.UTF-8");
    testutil::ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_TRUE(UserLanguageItalian()) << "LC_ALL comes before LANG";
  }
  EXPECT_EQ(trayLabels(true), (std::pair<std::string, std::string>{"Apri", "Esci"}));
  EXPECT_EQ(trayLabels(false), (std::pair<std::string, std::string>{"Open", "Exit"}));

  auto [title, text] = driveConflictNotice("Share/Docs/report.docx", "Share/Docs/report (PC).docx", false);
  EXPECT_EQ(title, "Conflicting changes");
  EXPECT_EQ(text,
            "“report.docx” was changed or removed elsewhere while you were editing it here: your version was saved "
            "beside it as “report (PC).docx”.");
  auto [itTitle, itText] = driveFullNotice("Progetti 100%", true);
  EXPECT_EQ(itTitle, "Cartella condivisa piena");
  EXPECT_EQ(itText.rfind("In «Progetti 100%» non c'è più spazio", 0), 0u);
  EXPECT_EQ(lastElement("a/b//"), "b");
  EXPECT_EQ(lastElement(""), ".");
  EXPECT_EQ(lastElement("///"), "/");
}

TEST(Origin, WithinOriginTable) {
  std::string origin = OriginOf("http://127.0.0.1:47316/?token=abc");
  EXPECT_EQ(origin, "http://127.0.0.1:47316");
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47316", true},
      {"http://127.0.0.1:47316/#/chat", true},
      {"HTTP://127.0.0.1:47316/x", true},
      {"blob:http://127.0.0.1:47316/5a1c", true},
      {"http://127.0.0.1:47317/", false},
      {"http://127.0.0.1:473160/", false},
      {"http://127.0.0.1:47316.evil.example/", false},
      {"http://127.0.0.1:47316@evil.example/", false},
      {"https://example.org/", false},
      {"blob:https://example.org/5a1c", false},
      {"data:text/html,hi", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WithinOrigin(c.address, origin), c.want) << c.address;
  EXPECT_FALSE(WithinOrigin("http://127.0.0.1:47316/", ""));
  EXPECT_EQ(OriginOf("not a url"), "");
  EXPECT_EQ(OriginOf("http://user@host/"), "");
  EXPECT_EQ(OriginOf("file:///etc/passwd"), "");
}

TEST(DispatchQueue, RunsInOrderAndNothingAfterClose) {
  DispatchQueue q;
  std::vector<int> ran;
  int wakes = 0;
  auto wake = [&] { wakes++; };
  EXPECT_TRUE(q.Post([&] { ran.push_back(1); }, wake));
  EXPECT_TRUE(q.Post([&] { ran.push_back(2); }, wake));
  EXPECT_EQ(wakes, 1) << "one wake per batch";
  q.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // Work queued while a batch runs waits for the next drain; work left when
  // the loop ends, or queued after, never runs.
  EXPECT_TRUE(q.Post([&] { q.Post([&] { ran.push_back(4); }, wake); ran.push_back(3); }, wake));
  q.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  q.Close();
  EXPECT_FALSE(q.Post([&] { ran.push_back(5); }, wake));
  q.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  DispatchQueue q2;
  EXPECT_TRUE(q2.Post([&] { q2.Close(); }, nullptr));
  EXPECT_TRUE(q2.Post([&] { ran.push_back(6); }, nullptr));
  q2.Drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "a close inside a batch stops the rest of it";
}

TEST(DispatchQueue, PostsFromManyThreads) {
  DispatchQueue q;
  std::atomic<int> count{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; i++) q.Post([&] { count++; }, nullptr);
    });
  }
  for (int i = 0; i < 50; i++) q.Drain();
  for (auto& t : ts) t.join();
  q.Drain();
  EXPECT_EQ(count, 4000);
}

TEST(ForwardPage, PrivateFileThatForwardsWithoutTheTokenOnACommandLine) {
  testutil::TempDir dir;
  std::string url = "http://127.0.0.1:47316/?token=0123abcd&x=\"<y>";
  auto [path, err] = WriteForwardPage(dir.path(), url);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(path, dir / "open.html");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testutil::ReadFile(path);
  EXPECT_NE(text.find("url=http://127.0.0.1:47316/?token=0123abcd&amp;x=&#34;&lt;y&gt;\""), std::string::npos) << text;
  EXPECT_EQ(text.find("<y>"), std::string::npos);

  // Rewritten whole by a later start; the session folder's page goes at the end.
  auto [again, aerr] = WriteForwardPage(dir.path(), "http://127.0.0.1:1/?token=ff");
  ASSERT_FALSE(aerr);
  EXPECT_NE(testutil::ReadFile(again).find("token=ff"), std::string::npos);

  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  std::string opened;
  static std::string* seen;
  seen = &opened;
  ASSERT_FALSE(OpenThroughForwardPage(url, [](const std::string& p) {
    *seen = p;
    return Error{};
  }));
  EXPECT_EQ(opened, dir / "quelt-client/open.html");
  EXPECT_EQ(opened.find("token"), std::string::npos);
  RemoveForwardPage();
  EXPECT_NE(access(opened.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quelt::shell
