#include "cmd/quelt-client/sticky_rules.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelt::shell {
namespace {

TEST(StickyRules, Colours) {
  EXPECT_EQ(ParseColour("#e7eaed"), 0xe7eaedu);
  EXPECT_EQ(ParseColour("#A0b1C2"), 0xa0b1c2u);
  for (const char* bad : {"", "#fff", "e7eaed0", "#e7eaeg", "#e7eaed ", "red", "#-12345"}) {
    EXPECT_EQ(ParseColour(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(DefaultPaper(true), "#e7eaed");
  EXPECT_EQ(DefaultPaper(false), "#2a333c");
  EXPECT_TRUE(DarkPaper(0x2a333c));
  EXPECT_FALSE(DarkPaper(0xe7eaed));
  // The threshold: 299R + 587G + 114B below 128001 is dark.
  EXPECT_TRUE(DarkPaper(0x808000));   // 128*886 = 113408
  EXPECT_FALSE(DarkPaper(0x8f8f8f));  // 143*1000 = 143000
}

TEST(StickyRules, PageAddressEscapesEveryValue) {
  EXPECT_EQ(NotePageAddress("http://127.0.0.1:47316", "ab12", "/notes/personal/a b&c=d.ics", "/notes/personal/", "host"),
            "http://127.0.0.1:47316/sticky.html?token=ab12&note=%2Fnotes%2Fpersonal%2Fa+b%26c%3Dd.ics"
            "&collection=%2Fnotes%2Fpersonal%2F&chrome=host");
}

const std::vector<NoteScreen> kTwo = {
    {{0, 0, 1280, 1024}, {0, 0, 1280, 992}},
    {{1280, 0, 3200, 1080}, {1280, 0, 3200, 1080}},
};

sticky::Sticky note(const char* id, int x, int y, int w = 280, int h = 280) { return {id, "/c/", x, y, w, h, ""}; }

TEST(StickyRules, NoteGeometry) {
  sticky::Rect work{0, 0, 1280, 992};
  // A remembered place on the second screen is kept as it is.
  EXPECT_EQ(NoteGeometry(note("a", 2000, 100, 300, 200), kTwo, std::nullopt, work, work, {}).left, 2000);
  // Its screen is gone: a fresh place beside the main window (right half,
  // so on its left), 24 pixels below the work area's top, at the default size.
  sticky::Rect mainWin{776, 88, 1256, 968};
  auto r = NoteGeometry(note("a", 2000, 100), {kTwo[0]}, mainWin, work, work, {note("a", 2000, 100)});
  EXPECT_EQ(r.left, 776 - 280 - 24);
  EXPECT_EQ(r.top, 24);
  EXPECT_EQ(r.right - r.left, kNoteWidth);
  EXPECT_EQ(r.bottom - r.top, kNoteHeight);
  // Too small to be shown as remembered, or above the work area: placed anew,
  // away from a note already standing there.
  for (auto bad : {note("a", 100, 100, 179, 200), note("a", 100, -1)}) {
    auto p = NoteGeometry(bad, kTwo, mainWin, work, work, {note("b", 472, 24)});
    EXPECT_NE(p.left, 100);
    EXPECT_EQ(p.left, 776 - 280 - 24 - 32);
    EXPECT_EQ(p.top, 24 + 32);
  }
  // No screen known at all: the fallback work area's top-right corner.
  auto f = NoteGeometry(std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, {});
  EXPECT_EQ(f.left, 1024 - 280 - 24);
  EXPECT_EQ(f.top, 24);
}

TEST(StickyRules, FullscreenCoversOnlyItsScreen) {
  sticky::Rect first{0, 0, 1280, 1024}, second{1280, 0, 3200, 1080};
  std::vector<sticky::Rect> onFirst = {{100, 100, 380, 380}};
  EXPECT_TRUE(CoversNotes(first, onFirst, kTwo));
  EXPECT_FALSE(CoversNotes(second, onFirst, kTwo));
  // A note straddling both screens belongs to the one with its larger part.
  EXPECT_TRUE(CoversNotes(second, {{1200, 100, 1480, 380}}, kTwo));
  EXPECT_FALSE(CoversNotes(first, {}, kTwo));
  EXPECT_FALSE(CoversNotes({5000, 0, 6000, 100}, onFirst, kTwo));
}

TEST(FlushBook, CloseRequestsAreNumberedAndAnsweredOnce) {
  FlushBook book;
  auto [a, fresh] = book.BeginClose("n1");
  EXPECT_TRUE(fresh);
  auto [again, freshAgain] = book.BeginClose("n1");
  EXPECT_FALSE(freshAgain);
  EXPECT_EQ(again, a);
  auto [b, freshB] = book.BeginClose("n2");
  EXPECT_TRUE(freshB);
  EXPECT_GT(b->id(), a->id());
  // An answer naming another request is not this close's; 0 (no number) is.
  EXPECT_EQ(book.Answer("n1", a->id() + 100), 0u);
  EXPECT_EQ(book.Answer("n1", 0), a->id());
  EXPECT_EQ(book.Answer("n1", a->id()), a->id());
  EXPECT_EQ(book.TakeClose("n1", a->id() + 1), nullptr);
  EXPECT_EQ(book.TakeClose("n1", a->id()), a);
  EXPECT_EQ(book.TakeClose("n1", a->id()), nullptr);
  EXPECT_EQ(book.Answer("n1", a->id()), 0u);
  // A window that goes away completes its close as closed.
  book.Forget("n2");
  EXPECT_EQ(b->Wait(std::chrono::milliseconds(0)), true);
  a->Complete(false);
  a->Complete(true);  // only the first outcome counts
  EXPECT_EQ(a->Wait(std::chrono::milliseconds(0)), false);
}

TEST(FlushBook, QuitWaitsForEveryNoteOfItsRequest) {
  FlushBook book;
  EXPECT_EQ(book.StartQuit({}), std::nullopt);
  EXPECT_TRUE(book.WaitQuit(std::chrono::milliseconds(0)));
  auto [close, _] = book.BeginClose("a");
  auto req = book.StartQuit({"a", "b", "c"});
  ASSERT_TRUE(req);
  EXPECT_NE(*req, close->id());
  EXPECT_EQ(book.StartQuit({"x"}), req);  // the running one
  EXPECT_FALSE(book.WaitQuit(std::chrono::milliseconds(10)));
  // An answer to the earlier close request does not count for the quit.
  EXPECT_EQ(book.Answer("a", close->id()), close->id());
  EXPECT_FALSE(book.WaitQuit(std::chrono::milliseconds(0)));
  book.Answer("a", *req);
  book.Answer("b", 0);
  book.Answer("zzz", *req);
  EXPECT_FALSE(book.WaitQuit(std::chrono::milliseconds(0)));
  std::thread last([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    book.Forget("c");  // its window went away
  });
  EXPECT_TRUE(book.WaitQuit(std::chrono::seconds(5)));
  last.join();
}

}  // namespace
}  // namespace quelt::shell
