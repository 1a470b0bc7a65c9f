// Helpers the write-back tests share: shell commands on the mount, waiting
// for a condition, and bytes that differ at every offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "internal/testutil/testutil.h"

namespace quelt::drive::writebacktest {

inline testutil::ProcessResult sh(const std::string& cmd,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return testutil::Run({"sh", "-c", cmd}, {}, limit);
}

// Quoted for sh (the tests' paths hold no quote).
inline std::string q(const std::string& s) { return "'" + s + "'"; }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

inline std::string pattern(size_t length, uint64_t seed) {
  std::string s(length, '\0');
  uint64_t x = 0x2545F4914F6CDD1Dull ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  return s;
}

}  // namespace quelt::drive::writebacktest
