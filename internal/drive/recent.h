// A set of locations that forgets each one a fixed time after it was marked:
// what this client deleted a moment ago, what the user is deleting here.
#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>

#include "internal/drive/location.h"

namespace quelt::drive {

class recent {
 public:
  using Clock = std::chrono::steady_clock;

  // now may be empty (the steady clock).
  explicit recent(Clock::duration window, std::function<Clock::time_point()> now = {})
      : window(window), now(std::move(now)) {}

  // Drops what has expired, then records at as seen now.
  void Mark(const Location& at) {
    std::lock_guard<std::mutex> l(mu);
    auto t = clock();
    for (auto it = seen.begin(); it != seen.end();) it = t - it->second > window ? seen.erase(it) : std::next(it);
    seen[at] = t;
  }

  // Marked, and no longer ago than the window.
  bool Has(const Location& at) const {
    std::lock_guard<std::mutex> l(mu);
    auto it = seen.find(at);
    return it != seen.end() && clock() - it->second <= window;
  }

 private:
  Clock::time_point clock() const { return now ? now() : Clock::now(); }

  const Clock::duration window;
  const std::function<Clock::time_point()> now;
  mutable std::mutex mu;
  std::map<Location, Clock::time_point> seen;
};

}  // namespace quelt::drive
