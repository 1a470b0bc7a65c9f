// The registry stand-in's inputs: a key path (which names a file below the
// root) on the first line, a value name on the second, and the key file's
// text after that.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "internal/registry/registry.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;
using namespace quelt::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string key(in.Line());
  std::string name(in.Line());
  std::string_view text = in.Rest();

  // A key never leaves its root: every part is a plain folder or file name.
  auto [parts, kerr] = detail::SplitKey(key);
  if (!kerr) {
    QUELT_FUZZ_CHECK(!parts.empty());
    for (const auto& p : parts) {
      QUELT_FUZZ_CHECK(!p.empty() && p != "." && p != "..");
      QUELT_FUZZ_CHECK(p.find('/') == std::string::npos && p.find('\0') == std::string::npos);
      QUELT_FUZZ_CHECK(p.find('\\') == std::string::npos);
    }
  } else {
    QUELT_FUZZ_CHECK(Is(kerr, ErrBadKeyPath));
  }

  auto [v, err] = detail::DecodeValue(text, "/fuzz/key.json", key, name);
  if (err) {
    QUELT_FUZZ_CHECK(Is(err, ErrMalformed) || Is(err, ErrValueNotFound));
    return 0;
  }
  switch (v.type) {
    case Type::Dword:
      QUELT_FUZZ_CHECK(v.num <= std::numeric_limits<uint32_t>::max());
      [[fallthrough]];
    case Type::Qword:
      QUELT_FUZZ_CHECK(v.str.empty() && v.multi.empty());
      break;
    case Type::Sz:
    case Type::ExpandSz:
      QUELT_FUZZ_CHECK(v.multi.empty() && v.num == 0);
      break;
    case Type::MultiSz:
      QUELT_FUZZ_CHECK(v.str.empty() && v.num == 0);
      break;
  }
  return 0;
}
