// Slicing a fuzzer's input into the pieces a harness hands to the code under
// test. Header only: the harnesses link nothing of the test helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quelt::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // Up to the next line end (not included), or all that is left.
  std::string_view Line() {
    size_t nl = rest_.find('\n');
    std::string_view out = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    return out;
  }
  // One byte, 0 when nothing is left.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // A piece preceded by its length in two bytes (big-endian), cut short at the end.
  std::string_view Chunk() {
    size_t n = size_t{Byte()} << 8;
    n |= Byte();
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }
  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// A broken property: report it the way a sanitizer would, so the fuzzer
// keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

#define QUELT_FUZZ_CHECK(cond) \
  do {                         \
    if (!(cond)) ::quelt::fuzz::Fail(#cond); \
  } while (0)

}  // namespace quelt::fuzz
