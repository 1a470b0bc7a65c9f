// The write queue's order and timing under a clock the tests move.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/drive/provider.h"

namespace quelt::drive {
namespace {

using namespace std::chrono_literals;
using Clock = WriteQueue::Clock;

// The queue's clock reads t at each call, so a test moves time by adding to s.t. The lambda keeps
// this, so a Queue has to stay where it was built.
struct Queue {
  Clock::time_point t = Clock::time_point{} + 1h;
  WriteQueue q{[this] { return t; }};
  std::vector<std::string> drainAll() {
    std::vector<std::string> out;
    while (auto at = q.take()) out.push_back(describe(*at));
    return out;
  }
};

TEST(WriteQueue, SettlesAfterTheLastEvent) {
  Queue s;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.q.enqueue({"Docs", "a.txt"}));
    s.t += 300ms;
  }
  // Events at 0, 0.3 and 0.6 s: 2 s after the first is too early.
  s.t += 1100ms;
  // The loop leaves the clock at 0.9 s and the step above brings it to 2.0 s, short of the 2.6 s
  // at which the last event settles.
  EXPECT_EQ(s.q.take(), std::nullopt);
  // Now 2.7 s, past 2.6 s.
  s.t += 700ms;
  EXPECT_EQ(s.drainAll(), std::vector<std::string>{"Docs/a.txt"});
  EXPECT_EQ(s.q.take(), std::nullopt);
}

TEST(WriteQueue, RootAndSharesAreNeverQueued) {
  Queue s;
  EXPECT_FALSE(s.q.enqueue({}));
  EXPECT_FALSE(s.q.enqueue({"Docs", ""}));
  // retryAt() returns nothing, so its refusal shows only in the empty pending() below.
  s.q.retryAt({"Docs", ""}, s.t);
  EXPECT_TRUE(s.q.pending().empty());
}

TEST(WriteQueue, ParentsGoBeforeChildren) {
  Queue s;
  s.q.enqueue({"Docs", "a/b/c/d"});
  s.q.enqueue({"Docs", "a/b"});
  s.q.enqueue({"Docs", "new/x.txt"});
  s.t += 1s;
  s.q.enqueue({"Docs", "new"});  // a folder made after its file was seen
  // The first three entries are due at 2 s and "new", queued at 1 s, at 3 s. The clock now stands
  // at 2.5 s.
  s.t += 1500ms;
  // new/x.txt is due but waits for its folder, which is not.
  EXPECT_TRUE(s.q.folderQueued({"Docs", "new/x.txt"}));
  // "a/b" is queued itself, but only its parents count.
  EXPECT_FALSE(s.q.folderQueued({"Docs", "a/b"}));
  // Both come out in one pass: once "a/b" is taken, nothing holds back "a/b/c/d".
  EXPECT_EQ(s.drainAll(), (std::vector<std::string>{"Docs/a/b", "Docs/a/b/c/d"}));
  s.t += 1s;
  EXPECT_EQ(s.drainAll(), (std::vector<std::string>{"Docs/new", "Docs/new/x.txt"}));
}

TEST(WriteQueue, RetryWaitsUnlessANewEventComes) {
  Queue s;
  s.q.retryAt({"Docs", "full.bin"}, s.t + 5min);
  s.q.retryAt({"Docs", "other.bin"}, s.t + 5min);
  s.t += 4min;
  EXPECT_EQ(s.q.take(), std::nullopt);
  // Replaces the due time of 5 min with 4 min 2 s. The clock then lands exactly on it, which shows
  // that an entry due at this very moment is ready.
  s.q.enqueue({"Docs", "other.bin"});
  s.t += 2s;
  EXPECT_EQ(s.drainAll(), std::vector<std::string>{"Docs/other.bin"});
  // 5 min 2 s, past the retry time that full.bin kept.
  s.t += 1min;
  EXPECT_EQ(s.drainAll(), std::vector<std::string>{"Docs/full.bin"});
}

// Each case queues the same four names and moves one path. "ab" shares its first letter with "a"
// but is not below it, so it has to stay in all of them.
TEST(WriteQueue, MoveCarriesEntriesAndDueTimes) {
  struct Case {
    Location from, to;
    std::map<std::string, std::string> want;  // old -> new (empty: stays)
  };
  std::vector<Case> cases = {
      {{"Docs", "a"}, {"Docs", "b"}, {{"a", "b"}, {"a/x", "b/x"}, {"a/y/z", "b/y/z"}, {"ab", "ab"}}},
      {{"Docs", "a"}, {"Team", "in/a"}, {{"a", "in/a"}, {"a/x", "in/a/x"}, {"a/y/z", "in/a/y/z"}, {"ab", "ab"}}},
      {{"Docs", "a/y"}, {"Docs", "q"}, {{"a", "a"}, {"a/x", "a/x"}, {"a/y/z", "q/z"}, {"ab", "ab"}}},
  };
  for (const auto& c : cases) {
    Queue s;
    std::map<std::string, Clock::time_point> due;
    for (auto& [old, _] : c.want) {
      s.q.enqueue({"Docs", old});
      due[old] = s.t + 2s;
      // Spacing the events gives each entry its own due time, so a move that mixed them up would
      // fail the comparison below.
      s.t += 100ms;
    }
    s.q.move(c.from, c.to);
    auto got = s.q.pending();
    ASSERT_EQ(got.size(), c.want.size()) << describe(c.from);
    for (auto& [old, now] : c.want) {
      // An unchanged name means the entry stays in "Docs"; a changed one is expected in the target
      // share, which is "Team" in the second case.
      Location want = (now == old) ? Location{"Docs", old} : Location{c.to.Share, now};
      ASSERT_TRUE(got.count(want)) << describe(c.from) << ": " << old << " -> " << describe(want);
      EXPECT_EQ(got[want], due[old]) << old;
    }
  }
}

TEST(WriteQueue, WakesTheDrainerAndEndsWithItsContext) {
  WriteQueue q;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Nothing is queued, so the wait runs out and reports no wake-up.
  EXPECT_FALSE(q.waitWake(ctx, 10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.enqueue({"Docs", "a"});
  });
  EXPECT_TRUE(q.waitWake(ctx, 10s));
  t.join();
  // At most one wake-up is held, however many events came.
  q.enqueue({"Docs", "b"});
  q.enqueue({"Docs", "c"});
  EXPECT_TRUE(q.waitWake(ctx, 10s));
  // The wait above used up the one flag that both events had set.
  EXPECT_FALSE(q.waitWake(ctx, 10ms));
  std::thread c([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.waitWake(ctx, 30s));
  // The context is cancelled after about 20 ms; the wide bound only tells an early end from the
  // full 30 s wait, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  c.join();
}

// Many threads queueing while one drains: nothing is lost or taken twice.
TEST(WriteQueue, ConcurrentEnqueueAndTake) {
  // Every look at the clock moves it a second on, so entries fall due while
  // the writers still run.
  std::atomic<int64_t> ticks{0};
  // The counter is atomic because the writers and the drainer read the clock at the same time.
  WriteQueue q([&] { return Clock::time_point{} + std::chrono::seconds(ticks++); });
  std::atomic<bool> stop{false};
  std::set<std::string> taken;
  std::thread drainer([&] {
    while (!stop) {
      while (auto at = q.take()) taken.insert(at->Path);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        q.enqueue({"Docs", "w" + std::to_string(w) + "/f" + std::to_string(i % 50)});
        // No entry matches "none", so this changes no name; it makes move() scan the map while
        // other threads add and take entries.
        if (i % 100 == 0) q.move({"Docs", "none"}, {"Docs", "other"});
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  drainer.join();
  while (auto at = q.take()) taken.insert(at->Path);
  // Four writers with 50 names each, since i % 50 repeats, make 200 different paths. The set folds
  // repeated takes of one path together.
  EXPECT_EQ(taken.size(), 200u);
}

}  // namespace
}  // namespace quelt::drive
